#!/usr/bin/python3
"""The web page in a real browser.

Starts quillond (MQTT off, HTTP on a free loopback port, a token file) on
three simulated serial boards from quillon-sim (one of them silent), opens the
page in Debian's headless chromium through selenium, and checks what a user
sees and does: the token is asked for (and asked again when wrong, and after
Forget token), a click on a relay switch puts that relay's frame on the
simulated board's wire and the switch then says "On", a switch made by
another client through the API shows on the page by itself, an error from
the API is shown in words ("Could not run ..."), a disabled Stop keeps no
colour of its own, and on a phone a board folds away and links lead to each
board and to the programs. Every button the page has is pressed: each relay's
switch and Pulse (each checked on the wire, a pulse's countdown and its end
shown), All off (cancelled, then confirmed), Reinitialise on the silent board
once it answers again, Run and Stop, Dismiss; an interlock's break before make
says why the other relay went off; a hung quillond (stopped) gets a click
given up after 10 s with a message and its silent stream counted as lost; the
page says "Connection lost" and greys its controls within seconds of quillond
going away, and is live again when it is back.

    page_test.py --quillond PATH --sim PATH --web DIR [--screenshots DIR]

--screenshots also saves the page at phone and desktop widths (web-phone.png,
web-desktop.png) into DIR. Exits 77 (a skip for ctest) when chromium,
chromedriver or selenium are missing.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

SKIP = 77
CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'
# Generous: CI machines are slow and shared. No check relies on a pause.
WAIT = 20

try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

TOKEN = 'web-test-' + os.urandom(12).hex()
RACK_NAMES = ['pump', 'valve', 'heater', 'fan', 'lamp']
# How soon the page must say the service is gone once its stream broke.
LOST_WITHIN = 5


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def bounded_wait(check, what, timeout=WAIT):
    end = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > end:
            raise AssertionError(f'timed out waiting for {what}')
        time.sleep(0.05)


class Simulator:
    """quillon-sim with --trace: every byte a board receives, by its link name."""

    def __init__(self, path, links, boards, control):
        self.bytes = {}
        self.lock = threading.Lock()
        self.process = subprocess.Popen([path, '--dir', links, '--trace', '--control', control]
                                        + [a for b in boards for a in ('-b', b)],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            # "    123.4 ms  dogwood-16  0C"
            fields = line.split()
            if len(fields) == 4 and fields[1] == 'ms' and len(fields[3]) == 2:
                with self.lock:
                    self.bytes.setdefault(fields[2], []).append(int(fields[3], 16))

    def received(self, board):
        with self.lock:
            return list(self.bytes.get(board, []))

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def find(sequence, frame):
    n = len(frame)
    return next((k for k in range(len(sequence) - n + 1) if sequence[k:k + n] == frame), -1)


def contains(sequence, frame):
    return find(sequence, frame) >= 0


def follows(sequence, first, then):
    at = find(sequence, first)
    return at >= 0 and contains(sequence[at + len(first):], then)


class Api:
    """Another client of the service: plain HTTP with the token."""

    def __init__(self, port):
        self.base = f'http://127.0.0.1:{port}/api/v1/'

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={'Authorization': f'Bearer {TOKEN}',
                                                  'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.status, json.loads(response.read() or b'null')
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b'null')
        except (urllib.error.URLError, ConnectionError):
            return 0, None


def write(path, text, mode=0o600):
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)
    os.chmod(path, mode)
    return path


class Page:
    def __init__(self, driver, url):
        self.driver = driver
        self.url = url

    def wait(self, check, what, timeout=WAIT):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda d: check())
        except TimeoutException:
            raise AssertionError(f'timed out waiting for {what}') from None

    def find(self, xpath):
        found = self.driver.find_elements(By.XPATH, xpath)
        return found[0] if found and found[0].is_displayed() else None

    def relay_row(self, board, relay):
        return self.find(f"//article[.//h3[normalize-space()='{board}']]"
                         f"//li[.//span[contains(@class,'relay-name') and normalize-space()='{relay}']]")

    def switch(self, board, relay):
        row = self.relay_row(board, relay)
        return row.find_element(By.CSS_SELECTOR, 'button.switch') if row else None

    def switch_shows(self, board, relay, on):
        button = self.switch(board, relay)
        return bool(button) and button.get_attribute('aria-pressed') == ('true' if on else 'false') \
            and button.find_element(By.CSS_SELECTOR, '.switch-text').text == ('On' if on else 'Off')

    def live(self):
        link = self.find("//*[@id='link']")
        return bool(link) and link.get_attribute('data-state') == 'live'

    def enter_token(self, value):
        field = self.wait(lambda: self.find("//input[@id='token-input']"), 'the token form')
        field.clear()
        field.send_keys(value)
        self.driver.find_element(By.XPATH, "//form[@id='token-form']//button[@type='submit']").click()

    def errors(self):
        return [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, '#errors .error-message p')]


def start_browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                     '--disable-extensions', '--no-first-run', '--window-size=1280,800'):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def set_scheme(driver, scheme):
    driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                           {'features': [{'name': 'prefers-color-scheme', 'value': scheme}]})


def save(driver, directory, name):
    os.makedirs(directory, exist_ok=True)
    driver.save_screenshot(os.path.join(directory, name))
    print(f'saved {os.path.join(directory, name)}')


def set_viewport(driver, width, height, mobile):
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                           {'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': mobile})


def run(args, work):
    links = os.path.join(work, 'links')
    programs = os.path.join(work, 'programs')
    os.mkdir(links)
    os.mkdir(programs)
    control = os.path.join(work, 'sim-control')
    # The ALDER-BOARD does not answer at first: quillond keeps it offline
    # until it is reinitialised.
    sim = Simulator(args.sim, links, ['dogwood-16', 'birch-4', 'alder-4,silent'], control)
    daemon = None
    log_path = os.path.join(work, 'quillond.log')
    try:
        bounded_wait(lambda: all(os.path.exists(os.path.join(links, b)) for b in ('birch-4', 'alder-4'))
                     and os.path.exists(control), 'the simulated boards')
        bench = write(os.path.join(work, 'bench.yaml'),
                      'boards:\n'
                      f'  - {{name: rack, type: dogwood, device: {links}/dogwood-16, relay-names: [{", ".join(RACK_NAMES)}],'
                      ' interlocks: [[heater, fan]]}\n'
                      f'  - {{name: lamps, type: birch, relays: 4, device: {links}/birch-4}}\n'
                      f'  - {{name: pumps, type: alder, relays: 4, device: {links}/alder-4}}\n')
        # A program on the lamps that runs until stopped, and one that does not load.
        write(os.path.join(programs, 'blink.yaml'),
              'config:\n  - {board: lamps, relaynumber: 4, timebase: ms, loop: true}\n'
              'program:\n  - board: lamps\n    instructions:\n'
              '      - {inst: k1, state: 1}\n      - {inst: time, delay: 400}\n'
              '      - {inst: k1, state: 0}\n      - {inst: time, delay: 400}\n')
        write(os.path.join(programs, 'broken.yaml'), 'config: [this is not a program\n')
        tokens = write(os.path.join(work, 'tokens'), f'# who may switch\nbrowser {TOKEN}\n')
        port = free_port()
        config = write(os.path.join(work, 'quillond.yaml'),
                       f'broker: off\nhost: webtest\nprograms: {programs}\n'
                       f'http: {{listen: 127.0.0.1, port: {port}, tokens: {tokens}, page: {args.web}}}\n')
        def start_daemon():
            with open(log_path, 'a') as log:
                # Its state (commanded states, started boards) in the scratch directory.
                env = dict(os.environ, XDG_STATE_HOME=os.path.join(work, 'state'), QUILLON_SHARED_DIR='')
                return subprocess.Popen([args.quillond, '--bench', bench, '--config', config],
                                        stdout=log, stderr=subprocess.STDOUT, env=env)
        daemon = start_daemon()
        api = Api(port)

        def boards_ready():
            status, body = api.call('GET', 'boards')
            if status != 200 or len(body['boards']) != 3:
                return False
            by_name = {b['name']: b for b in body['boards']}
            return by_name['rack']['status'] == by_name['lamps']['status'] == 'online' \
                and by_name['pumps'].get('needs_reinitialise') is True
        bounded_wait(boards_ready, 'quillond to bring two boards online and hold the silent one offline')

        driver = start_browser()
        try:
            page = Page(driver, f'http://127.0.0.1:{port}/')
            driver.get(page.url)
            # The service wants a token: the page asks, and asks again when a
            # wrong one is given. Until one is accepted nothing loads and
            # there is no token to forget.
            page.wait(lambda: page.find("//input[@id='token-input']"), 'the token form')
            waiting = driver.find_element(By.ID, 'boards-empty').text
            assert 'Loading' not in waiting and 'token' in waiting, f'while asking for the token: "{waiting}"'
            assert page.find("//button[@id='forget-token']") is None, 'Forget token before a token was accepted'
            page.enter_token('not-the-token-at-all')
            page.wait(lambda: 'refused' in driver.find_element(By.ID, 'token-why').text
                      and page.find("//input[@id='token-input']"), 'the token to be asked for again')
            assert page.find("//button[@id='forget-token']") is None, 'Forget token for a refused token'
            page.enter_token(TOKEN)
            page.wait(page.live, 'the event stream to be live')
            page.wait(lambda: page.find("//button[@id='forget-token']"), 'Forget token once the token is taken')
            page.wait(lambda: page.switch_shows('rack', 'pump', False), 'the pump switch, off')
            assert page.find("//section[@id='token-panel']") is None, 'the token form is still shown'

            # A click switches the relay on the board itself, then on the page.
            before = len(sim.received('dogwood-16'))
            page.switch('rack', 'pump').click()
            bounded_wait(lambda: contains(sim.received('dogwood-16')[before:], [0x0C, 0x01, 0x00]),
                         'the frame with relay 1 on at the DOGWOOD-BOARD')
            page.wait(lambda: page.switch_shows('rack', 'pump', True), 'the pump switch to say On')

            # Another client switches a relay: the page follows through its
            # event stream, without a reload.
            status, body = api.call('PUT', 'boards/rack/relays/valve', {'state': 'on'})
            assert status == 200, f'PUT valve on: {status} {body}'
            page.wait(lambda: page.switch_shows('rack', 'valve', True), 'the valve switch to follow the API')
            assert contains(sim.received('dogwood-16')[before:], [0x0C, 0x03, 0x00]), 'no frame with relays 1 and 2 on'

            # An error from the API is shown in its own words.
            run_broken = page.find("//li[.//h3[normalize-space()='broken']]//button[normalize-space()='Run']")
            assert run_broken is not None, 'no Run button for the program broken'
            run_broken.click()
            status, body = api.call('POST', 'programs/broken/run')
            assert status == 400 and body.get('error'), f'running broken: {status} {body}'
            # In the API's own words, without an "Error:" of their own after the page's.
            words = re.sub(r'^\s*error\s*:\s*', '', body['error'], flags=re.IGNORECASE)
            refusal = f'Could not run broken: {words}'
            page.wait(lambda: any(refusal in text for text in page.errors()), f'the page to say "{refusal}"')

            check_stop_looks_disabled(page, api)
            check_phone_navigation(page)
            check_every_relay_control(page, sim)
            check_interlock_and_all_off(page, sim)
            check_reinitialise(page, sim, control)
            check_forget_token(page)
            check_run_and_stop(page, sim)
            check_hung_service(page, daemon)
            daemon = check_connection_lost(page, api, daemon, start_daemon, args.screenshots)

            if args.screenshots:
                take_screenshots(page, api, args.screenshots)
        except Exception:
            driver.save_screenshot(os.path.join(work, 'failure.png'))
            raise
        finally:
            driver.quit()
    except Exception:
        if os.path.exists(log_path):
            with open(log_path, encoding='utf-8', errors='replace') as log:
                sys.stderr.write('quillond log:\n' + log.read())
        raise
    finally:
        if daemon:
            daemon.send_signal(signal.SIGTERM)
            try:
                daemon.wait(timeout=15)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        sim.stop()


def check_stop_looks_disabled(page, api):
    """A Stop that cannot be pressed keeps no colour of its own."""
    driver = page.driver
    stop = "//li[.//h3[normalize-space()='blink']]//button[normalize-space()='Stop']"
    plain = "//article[.//h3[normalize-space()='rack']]//button[normalize-space()='Pulse']"

    def background(xpath):
        return driver.execute_script('return getComputedStyle(arguments[0]).backgroundColor', page.find(xpath))
    page.wait(lambda: page.find(stop + '[@disabled]'), 'the Stop of blink, disabled while it does not run')
    idle = background(stop)
    assert idle == background(plain), f'a disabled Stop has its own colour ({idle}), not a plain button\'s'
    status, body = api.call('POST', 'programs/blink/run')
    assert status == 202, f'running blink: {status} {body}'
    page.wait(lambda: page.find(stop + '[not(@disabled)]'), 'the Stop of blink to be enabled')
    assert background(stop) != idle, 'an enabled Stop looks like a disabled one'
    api.call('POST', 'programs/blink/stop')
    page.wait(lambda: page.find(stop + '[@disabled]'), 'the Stop of blink, disabled again')


def press(element):
    """A click on an element scrolled to the middle of the screen: the sticky
    top bar covers what is at the top."""
    element.parent.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
    element.click()


def boards_online(api, *names):
    status, body = api.call('GET', 'boards')
    return status == 200 and all(b['status'] == 'online' for b in body['boards'] if b['name'] in names)


def card(board):
    return f"//article[.//h3[normalize-space()='{board}']]"


def relay_why(page, board, relay):
    row = page.relay_row(board, relay)
    why = row.find_elements(By.CSS_SELECTOR, '.relay-why') if row else []
    return why[0].text if why and why[0].is_displayed() else ''


def dogwood(relays_on):
    mask = sum(1 << (n - 1) for n in relays_on)
    return [0x0C, mask & 0xFF, mask >> 8]


def birch(relay, state):
    return [0xA0, relay, state, (0xA0 + relay + state) & 0xFF]


def set_pulse_ms(page, ms):
    field = page.find("//input[@id='pulse-ms']")
    field.clear()
    field.send_keys(str(ms))


def check_every_relay_control(page, sim):
    """Each relay's switch, on and off, and its Pulse, each seen on the board's wire."""
    rack = [(name, n + 1) for n, name in enumerate(RACK_NAMES)] + [(f'Relay {n}', n) for n in range(6, 17)]
    boards = [('rack', 'dogwood-16', [(label, n, lambda n, on: dogwood([n] if on else []))
                                      for label, n in rack]),
              ('lamps', 'birch-4', [(f'Relay {n}', n, lambda n, on: birch(n, 1 if on else 0)) for n in range(1, 5)])]
    # Start from all off: the earlier checks left some relays on.
    for board, _, relays in boards:
        press(page.find(card(board) + "//button[normalize-space()='All off']"))
        press(page.find(card(board) + "//button[normalize-space()='Switch all off']"))
        page.wait(lambda: all(page.switch_shows(board, label, False) for label, _, _ in relays), f'every {board} relay off')
    set_pulse_ms(page, 150)
    for board, link, relays in boards:
        for label, number, frame in relays:
            for on in (True, False):
                before = len(sim.received(link))
                press(page.switch(board, label))
                bounded_wait(lambda: contains(sim.received(link)[before:], frame(number, on)),
                             f'{board} {label} {"on" if on else "off"} on the wire')
                page.wait(lambda: page.switch_shows(board, label, on), f'the switch of {board} {label} to follow')
            before = len(sim.received(link))
            press(page.relay_row(board, label).find_element(By.CSS_SELECTOR, 'button.pulse'))
            bounded_wait(lambda: follows(sim.received(link)[before:], frame(number, True), frame(number, False)),
                         f'the pulse of {board} {label} on the wire, on and then off')
            page.wait(lambda: page.switch_shows(board, label, False)
                      and relay_why(page, board, label) == 'went off: its pulse ended',
                      f'{board} {label} to say its pulse ended')
    # A long pulse counts down while it runs.
    set_pulse_ms(page, 4000)
    press(page.relay_row('lamps', 'Relay 2').find_element(By.CSS_SELECTOR, 'button.pulse'))
    page.wait(lambda: relay_why(page, 'lamps', 'Relay 2').startswith('off in '), 'the countdown of a pulse')
    first = relay_why(page, 'lamps', 'Relay 2')
    page.wait(lambda: relay_why(page, 'lamps', 'Relay 2') not in ('', first), 'the countdown to go down')
    page.wait(lambda: relay_why(page, 'lamps', 'Relay 2') == 'went off: its pulse ended', 'the long pulse to end')
    set_pulse_ms(page, 500)


def check_interlock_and_all_off(page, sim):
    """Break before make says why; All off asks first, and Cancel sends nothing."""
    press(page.switch('rack', 'heater'))
    page.wait(lambda: page.switch_shows('rack', 'heater', True), 'the heater on')
    before = len(sim.received('dogwood-16'))
    press(page.switch('rack', 'fan'))
    page.wait(lambda: page.switch_shows('rack', 'fan', True) and page.switch_shows('rack', 'heater', False),
              'the fan on and the heater off')
    assert contains(sim.received('dogwood-16')[before:], dogwood([]) + dogwood([4])), 'no break before make'
    assert relay_why(page, 'rack', 'heater') == 'went off: interlock, as fan came on', relay_why(page, 'rack', 'heater')

    press(page.switch('rack', 'pump'))
    page.wait(lambda: page.switch_shows('rack', 'pump', True), 'the pump on')
    all_off = card('rack') + "//button[normalize-space()='All off']"
    before = len(sim.received('dogwood-16'))
    press(page.find(all_off))
    page.wait(lambda: page.find(card('rack') + "//*[normalize-space()='Switch every relay of rack off?']"),
              'the question before all off')
    press(page.find(card('rack') + "//button[normalize-space()='Cancel']"))
    page.wait(lambda: page.find(all_off), 'All off again after Cancel')
    press(page.find(all_off))
    press(page.find(card('rack') + "//button[normalize-space()='Switch all off']"))
    bounded_wait(lambda: contains(sim.received('dogwood-16')[before:], dogwood([])), 'all off on the wire')
    assert sim.received('dogwood-16')[before:] == dogwood([]), \
        f'Cancel or All off sent more than one frame: {sim.received("dogwood-16")[before:]}'
    page.wait(lambda: all(page.switch_shows('rack', name, False) for name in RACK_NAMES), 'every switch off')


def check_reinitialise(page, sim, control):
    """The silent board, answering again, comes online by its Reinitialise button."""
    reinit = card('pumps') + "//button[normalize-space()='Reinitialise']"
    page.wait(lambda: page.find(reinit), 'the Reinitialise button of the silent board')
    assert page.switch('pumps', 'Relay 1') is None or not page.switch('pumps', 'Relay 1').is_enabled()
    with open(control, 'w') as fifo:
        fifo.write('normal alder-4\n')
    before = len(sim.received('alder-4'))
    press(page.find(reinit))
    page.wait(lambda: page.find(card('pumps') + "//span[contains(@class,'badge') and normalize-space()='Online']"),
              'the reinitialised board online')
    assert 0x50 in sim.received('alder-4')[before:], 'the board was not queried again'
    assert not any('Reinitialising' in text for text in page.errors()), page.errors()
    before = len(sim.received('alder-4'))
    press(page.switch('pumps', 'Relay 1'))
    page.wait(lambda: page.switch_shows('pumps', 'Relay 1', True), 'relay 1 of the reinitialised board on')
    assert len(sim.received('alder-4')) > before, 'nothing reached the reinitialised board'


def check_forget_token(page):
    """Forget token asks for it again; the page is live once it is given."""
    driver = page.driver
    press(page.find("//button[@id='forget-token']"))
    page.wait(lambda: page.find("//input[@id='token-input']"), 'the token form after Forget token')
    page.enter_token(TOKEN)
    page.wait(page.live, 'the page live again after the token')
    # Dismiss takes a message away.
    run_broken = page.find("//li[.//h3[normalize-space()='broken']]//button[normalize-space()='Run']")
    press(run_broken)
    page.wait(lambda: page.errors(), 'the refusal of broken')
    assert not any('Error :' in text or 'Error:' in text for text in page.errors()), page.errors()
    count = len(page.errors())
    press(driver.find_elements(By.CSS_SELECTOR, '#errors button.dismiss')[0])
    page.wait(lambda: len(page.errors()) == count - 1, 'Dismiss to take the message away')


def check_run_and_stop(page, sim):
    """Run and Stop of the page itself: the program's frames reach the board, then stop."""
    program = "//li[.//h3[normalize-space()='blink']]"
    press(page.find(card('lamps') + "//button[normalize-space()='All off']"))
    press(page.find(card('lamps') + "//button[normalize-space()='Switch all off']"))
    page.wait(lambda: page.switch_shows('lamps', 'Relay 1', False), 'relay 1 of lamps off')
    before = len(sim.received('birch-4'))
    press(page.find(program + "//button[normalize-space()='Run']"))
    bounded_wait(lambda: follows(sim.received('birch-4')[before:], birch(1, 1), birch(1, 0)),
                 'the program switching relay 1 of lamps on and off')
    page.wait(lambda: page.find(program + "//span[contains(@class,'badge') and normalize-space()='Running']"),
              'blink shown running')
    press(page.find(program + "//button[normalize-space()='Stop']"))
    page.wait(lambda: page.find(program + "//span[contains(@class,'badge') and normalize-space()='Stopped']"),
              'blink shown stopped')
    # The service frees the board; its switches work again.
    page.wait(lambda: page.switch('lamps', 'Relay 1').is_enabled(), 'the lamps switches enabled after Stop')


def check_hung_service(page, daemon):
    """A service that hangs (stopped, its socket open): a click is given up with a message, and the
    silent stream counts as lost; the page is live again once the service goes on."""
    driver = page.driver
    daemon.send_signal(signal.SIGSTOP)
    try:
        press(page.switch('rack', 'pump'))
        page.wait(lambda: any('did not answer within 10 s' in text for text in page.errors()),
                  'the click on a hung service to be given up', timeout=15)
        page.wait(lambda: 'Connection lost' in driver.find_element(By.ID, 'link').text,
                  'the silent stream to count as lost', timeout=25)
        assert not page.switch('rack', 'pump').is_enabled(), 'a switch enabled while the service hangs'
    finally:
        daemon.send_signal(signal.SIGCONT)
    page.wait(page.live, 'the page live again once the service goes on', timeout=40)
    page.wait(lambda: page.switch('rack', 'pump').is_enabled(), 'the switches enabled again')


def check_connection_lost(page, api, daemon, start_daemon, shots=None):
    """quillond gone: within seconds the page says so and nothing can be switched; back: live."""
    driver = page.driver
    daemon.send_signal(signal.SIGTERM)
    daemon.wait(timeout=15)
    gone = time.monotonic()
    page.wait(lambda: 'Connection lost' in driver.find_element(By.ID, 'link').text, 'the page to say the link is lost',
              timeout=LOST_WITHIN)
    assert time.monotonic() - gone <= LOST_WITHIN
    page.wait(lambda: page.find(card('rack') + "//span[contains(@class,'badge') and normalize-space()='Connection lost']"),
              'the board badge to say the connection is lost', timeout=LOST_WITHIN)
    controls = driver.find_elements(By.CSS_SELECTOR, 'button.switch, button.pulse, button.all-off, .program-actions button')
    assert controls and all(not b.is_enabled() for b in controls), 'a control still enabled while the service is gone'
    switch = page.switch('rack', 'pump')
    assert 'cannot be reached' in switch.get_attribute('title'), switch.get_attribute('title')
    note = page.find(card('rack') + "//p[contains(@class,'board-note')]").text
    assert note.startswith('Connection lost') and 'switching waits' in note, note
    if shots:
        for name, width, height, mobile, scheme in (('web-connection-lost.png', 1280, 800, False, 'light'),
                                                     ('web-phone-connection-lost-dark.png', 390, 844, True, 'dark')):
            set_viewport(driver, width, height, mobile)
            set_scheme(driver, scheme)
            driver.execute_script('window.scrollTo(0, 0)')
            save(driver, shots, name)
        set_scheme(driver, 'light')
        driver.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})
    daemon = start_daemon()
    bounded_wait(lambda: boards_online(api, 'rack', 'lamps'), 'quillond back')
    page.wait(page.live, 'the page live again once quillond is back', timeout=40)
    page.wait(lambda: page.switch('rack', 'pump').is_enabled(), 'the switches enabled again')
    return daemon


def check_phone_navigation(page):
    """On a phone a board's relays fold away, and links lead to each board and to the programs."""
    driver = page.driver
    set_viewport(driver, 390, 844, True)
    try:
        def height():
            return driver.execute_script('return document.documentElement.scrollHeight')

        def in_view(element_id):
            # Below the first screen before the jump (checked), on screen after it.
            return driver.execute_script(
                'const r = document.getElementById(arguments[0]).getBoundingClientRect();'
                'return window.scrollY > 0 && r.top >= -1 && r.bottom > 0 && r.top < window.innerHeight;', element_id)

        def jump(name, target):
            driver.execute_script('window.scrollTo(0, 0)')
            below = driver.execute_script('return document.getElementById(arguments[0]).getBoundingClientRect().top'
                                          ' >= window.innerHeight;', target)
            assert below, f'{target} is on the first screen already: the jump would prove nothing'
            page.find(f"//nav[@id='jump']//a[normalize-space()='{name}']").click()
            page.wait(lambda: in_view(target), f'{target} to be in view after the link {name}')
        rack = "//article[.//h3[normalize-space()='rack']]"
        page.wait(lambda: page.find(rack + "//button[normalize-space()='Hide relays']"), 'the fold button of rack')
        tall = height()
        page.find(rack + "//button[normalize-space()='Hide relays']").click()
        page.wait(lambda: page.switch('rack', 'pump') is None, 'the relays of rack to fold away')
        assert height() < tall - 400, f'folding 16 relays left the page {height()} px tall, from {tall}'
        assert page.switch('lamps', 'Relay 1'), 'the other board folded too'
        page.find(rack + "//button[normalize-space()='Show relays']").click()
        page.wait(lambda: page.switch('rack', 'pump'), 'the relays of rack to show again')

        jump('Programs', 'programs-section')
        lamps = page.find("//nav[@id='jump']//a[normalize-space()='lamps']")
        jump('lamps', lamps.get_attribute('href').split('#')[1])
    finally:
        driver.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})
        driver.execute_script('window.scrollTo(0, 0)')


def take_screenshots(page, api, directory):
    """A bench in use: some relays on, a program running, one that failed."""
    driver = page.driver
    os.makedirs(directory, exist_ok=True)
    api.call('PUT', 'boards/rack/state', {'relays': {'heater': 'on', '8': 'on'}})
    status, body = api.call('POST', 'programs/blink/run')
    assert status == 202, f'running blink: {status} {body}'
    page.wait(lambda: page.find("//li[.//h3[normalize-space()='blink']]//button[normalize-space()='Stop' "
                                "and not(@disabled)]"), 'blink to show as running')
    for scheme in ('light', 'dark'):
        set_scheme(driver, scheme)
        suffix = '' if scheme == 'light' else '-dark'
        for name, width, height, mobile in (('web-phone', 390, 844, True), ('web-desktop', 1280, 800, False)):
            set_viewport(driver, width, height, mobile)
            driver.get(page.url)
            page.wait(page.live, 'the page to be live again')
            page.wait(lambda: page.switch_shows('rack', 'heater', True), 'the heater switch, on')
            # The events have been drawn once the last board's card is there; the
            # error list is emptied by the reload.
            page.wait(lambda: page.relay_row('lamps', 'Relay 4'), 'the lamps card')
            save(driver, directory, f'{name}{suffix}.png')
            # A pulse counting down, and the question before All off.
            set_pulse_ms(page, 60000)
            press(page.relay_row('rack', 'lamp').find_element(By.CSS_SELECTOR, 'button.pulse'))
            page.wait(lambda: relay_why(page, 'rack', 'lamp').startswith('off in'), 'the lamp pulse counting down')
            target = page.find(card('rack') + "//li[.//span[normalize-space()='lamp']]")
            driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", target)
            save(driver, directory, f'{name}-pulse{suffix}.png')
            # (The lamps run the program: their All off waits, greyed.)
            press(page.find(card('rack') + "//button[normalize-space()='All off']"))
            question = page.wait(lambda: page.find(card('rack') + "//div[contains(@class,'confirm')]"),
                                 'the question before all off')
            driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", question)
            save(driver, directory, f'{name}-all-off{suffix}.png')
            press(page.find(card('rack') + "//button[normalize-space()='Cancel']"))
            api.call('PUT', 'boards/rack/relays/lamp', {'state': 'off'})
            set_pulse_ms(page, 500)
    set_scheme(driver, 'light')
    api.call('POST', 'programs/blink/stop')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--quillond', required=True)
    parser.add_argument('--sim', required=True)
    parser.add_argument('--web', required=True)
    parser.add_argument('--screenshots')
    args = parser.parse_args()
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    if webdriver is None:
        missing.append('python3-selenium')
    if missing:
        print(f'skipped: not installed: {", ".join(missing)}')
        return SKIP
    args.web = os.path.abspath(args.web)
    work = tempfile.mkdtemp(prefix='quillon-web-')
    try:
        run(args, work)
    except AssertionError as e:
        where = traceback.extract_tb(e.__traceback__)[-1]
        print(f'FAILED: {e or "assertion"} at line {where.lineno}: {where.line} (kept {work})', file=sys.stderr)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print('web page: token, every control to the wire, live events, error text, disabled Stop, phone navigation,'
          ' reinitialise, all off, connection lost: ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
