// The relay service's HTTP side, in this process on simulated boards:
// requests and their answers, access by token, the event stream, and the
// one state MQTT and HTTP share (through a real mosquitto).
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <chrono>
#include <sys/stat.h>

#include "boardprotocol.h"
#include "hidsim.h"
#include "platform.h"
#include "rawhttp.h"
#include "rig.h"
#include "serialrelay.h"

using namespace servicetest;
using Json = nlohmann::json;

namespace {

// What a request brought back, copied out of httplib's result so that it outlives the client that
// made the request.
struct Answer {
    int status = 0;  // 0: no answer
    std::string body;
    httplib::Headers headers;
    // Parsing without exceptions turns a malformed body into a discarded value, for which
    // is_object() is false, so a test fails on its own check and not on a throw.
    Json json() const { return Json::parse(body, nullptr, false); }
    // An absent header and an empty one both read as an empty string. httplib compares header
    // names without regard to case.
    std::string header(const std::string& key) const
    {
        const auto it = headers.find(key);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Makes one request on a client of its own, so no connection or header carries over between calls.
// A method other than GET or PUT is sent as POST, and the body is dropped for GET.
Answer request(int port, const std::string& method, const std::string& path, const std::string& body = "",
               const httplib::Headers& headers = {})
{
    httplib::Client client("127.0.0.1", port);
    // Longer than the 10 s that the stalled-board test names as the request's own limit, so a late
    // answer is still received and does not turn into status 0.
    client.set_read_timeout(20, 0);
    Answer answer;
    httplib::Result result = method == "GET"   ? client.Get(path, headers)
                             : method == "PUT" ? client.Put(path, headers, body, "application/json")
                                               : client.Post(path, headers, body, "application/json");
    if (!result) return answer;
    answer.status = result->status;
    answer.body = result->body;
    answer.headers = result->headers;
    return answer;
}

// The scheme is written with a capital here; the token test also sends it in lower case by hand.
httplib::Headers bearer(const std::string& token)
{
    return {{"Authorization", "Bearer " + token}};
}

// An event stream read on a thread of its own; every event kept.
class EventStream {
public:
    // Returns while the reader may still be connecting, so callers wait with eventually() for a
    // first event or for the end before they judge anything.
    EventStream(int port, const httplib::Headers& headers = {}) : client("127.0.0.1", port)
    {
        // The limit is on a silent read, so a stream that brings nothing for less than a minute
        // stays open.
        client.set_read_timeout(60, 0);
        // One request on this thread first: cpp-httplib sets up state it
        // shares between clients on its first use, and ThreadSanitizer cannot
        // see that uninstrumented library's own synchronisation when this
        // happens on the reader's thread instead.
        client.Get("/api/v1/boards", headers);
        // The headers are captured by value: the argument may be a temporary, which is gone before
        // the thread reads it.
        reader = std::thread([this, headers] {
            auto result = client.Get(
                "/api/v1/events", headers,
                [this](const httplib::Response& response) {
                    // This handler runs once the response's head is in, before any of the body, so
                    // the status is known even for a stream that is refused.
                    std::lock_guard<std::mutex> guard(lock);
                    status = response.status;
                    return true;
                },
                [this](const char* data, std::size_t length) {
                    std::lock_guard<std::mutex> guard(lock);
                    text.append(data, length);
                    // Returning false makes httplib give up the request, which ends the reader at
                    // the next data once the destructor has set the flag.
                    return !closing;
                });
            // Reached however the request ended: refused, closed by the service or stopped by the
            // destructor.
            std::lock_guard<std::mutex> guard(lock);
            ended = true;
        });
    }
    // The flag ends a reader that is receiving data, and client.stop() one that waits for data.
    // The lock is released before the join, because the reader takes it once more on its way out
    // and would otherwise wait for this thread for good.
    ~EventStream()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            closing = true;
        }
        client.stop();
        reader.join();
    }
    // The events so far: kind and JSON.
    std::vector<std::pair<std::string, Json>> events() const
    {
        // The whole text is parsed anew at each call, so an event that was half received last time
        // is simply found complete the next time.
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::pair<std::string, Json>> out;
        std::size_t start = 0;
        // A blank line ends an event. Text after the last blank line is an event still on its way
        // and is left out.
        for (auto end = text.find("\n\n"); end != std::string::npos; start = end + 2, end = text.find("\n\n", start)) {
            const std::string block = text.substr(start, end - start);
            // A block that does not open with an event line has no kind to report and is passed
            // over.
            if (block.rfind("event: ", 0) != 0) continue;
            const auto newline = block.find('\n');
            const auto data = block.find("data: ", newline);
            // 7 is the length of "event: " and 6 that of "data: ". In "event: board\ndata: {}" the
            // newline is at 12, so the kind is the 5 characters from 7, and the JSON starts at 19.
            out.emplace_back(block.substr(7, newline - 7), Json::parse(block.substr(data + 6), nullptr, false));
        }
        return out;
    }
    // The newest event about `name` of that kind.
    std::optional<Json> last(const std::string& kind, const std::string& name) const
    {
        // The loop does not stop at a match, so a later event replaces an earlier one. The result
        // stays empty until one has come, which is what callers poll for.
        std::optional<Json> found;
        for (const auto& [k, doc] : events())
            if (k == kind && doc.is_object() && doc["name"] == name) found = doc;
        return found;
    }
    // Tells that the request is over, for whatever reason; statusCode() tells a refusal from a
    // stream that was served.
    bool hasEnded() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return ended;
    }
    // 0 until the response's head has arrived.
    int statusCode() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return status;
    }

private:
    httplib::Client client;
    mutable std::mutex lock;
    std::string text;
    int status = 0;
    bool ended = false;
    bool closing = false;
    // Started in the constructor's body, when the members it uses exist, and joined in the
    // destructor's body, before they go.
    std::thread reader;
};

// The service without MQTT, HTTP on a free loopback port.
class HttpRig : public ServiceRig {
public:
    // The extra text is spliced into the http map behind the port, so it has to begin with a
    // comma: ", max_event_clients: 2" gives "http: {port: 0, max_event_clients: 2}". Port 0 leaves
    // the choice to the system, and port() tells the result.
    explicit HttpRig(const std::string& httpExtra = "", std::optional<svc::Tokens> given = std::nullopt)
        : tokens(std::move(given))
    {
        readConfig("broker: off\nhost: rig\nhttp: {port: 0" + httpExtra + "}");
    }
    // Publishes a simulated board with 16 relays under that name in the rig's directory, which is
    // the device path the bench texts point to. Call it before start, so that the service finds
    // the device at its first try.
    sim::SimBoard& addBoard(const std::string& path)
    {
        return publishBoard(dir.path(), path, sim::BoardKind::Dogwood, 16);
    }
    void start(const std::string& benchYaml)
    {
        svc::ServiceOptions options;
        // The tokens are moved out, so a second start on the same rig would not have them.
        options.httpTokens = std::move(tokens);
        // A directory that this rig does not create: a request for the page gets 404 even on a
        // machine that has the page installed.
        options.webDir = dir.file("no-page");
        startService(benchYaml, options);
        // A failed ASSERT in startService leaves that function alone, so the failure is asked for
        // here before the service pointer is used.
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_GT(service->httpPort(), 0);
    }
    // "rack" (relay 1 named pump) on a simulated board, and "far-side",
    // whose device is not there.
    void startRackAndAbsent()
    {
        // The device path of far-side names nothing in the directory, so that board stays offline
        // for as long as the test runs.
        start("boards:\n  - {name: rack, type: dogwood, device: " + dir.file("rack") +
              ", relay-names: [pump, tank valve]}\n  - {name: far-side, type: dogwood, device: " + dir.file("nothing") + "}\n");
    }
    // Valid once start() has made the service.
    int port() const { return service->httpPort(); }

    std::optional<svc::Tokens> tokens;
};

// Throws with the parser's own message, so a mistake in a test's token text shows its reason and
// not an empty optional.
svc::Tokens makeTokens(const std::string& text)
{
    std::string error;
    auto tokens = svc::Tokens::parse(text, "tokens", error);
    if (!tokens) throw std::runtime_error(error);
    return *tokens;
}

// One table of requests against one running service. The rows run in order on the same board, so
// the state a row expects may come from the rows before it.
TEST(HttpApi, RequestsAndTheirAnswers)
{
    HttpRig rig;
    auto& board = rig.addBoard("rack");
    // The flow sequence is left open, so the file is listed as a program but is refused when it is
    // run.
    rig.dir.write("programs/broken.yaml", "config: [\n");
    rig.startRackAndAbsent();
    // The board comes online after the start has returned; a PUT sent before that would meet an
    // offline board and its 503.
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));

    // One request with the status it must bring and, unless the pointer is empty, one value that
    // the answer must hold.
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* pointer;  // a JSON pointer into the answer, or "" for none
        Json expected;
    };
    // A string of its own, because the table keeps a pointer into it. It turns on relays 1 and 16
    // and turns off the rest.
    const std::string full16 = "{\"relays\": [1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]}";
    // K2 and "tank valve" are the same relay: the first toggle, by number, turns it on, and the
    // second, by name with %20 for the blank, turns it off again. Likewise the broken program
    // reads idle until the run that is refused.
    const Case cases[] = {
        {"GET", "/api/v1/boards", "", 200, "/boards/0/relays/0/name", "pump"},
        {"GET", "/api/v1/boards", "", 200, "/boards/1/status", "offline"},
        {"GET", "/api/v1/boards/rack", "", 200, "/type", "DOGWOOD-BOARD"},
        {"GET", "/api/v1/boards/far-side", "", 200, "/name", "far-side"},
        {"GET", "/api/v1/boards/nosuch", "", 404, "/error", "no board 'nosuch' on the bench"},
        {"PUT", "/api/v1/boards/rack/relays/pump", R"({"state": "on"})", 200, "/relays/0/state", "on"},
        {"PUT", "/api/v1/boards/rack/relays/K2", R"({"state": "TOGGLE"})", 200, "/relays/1/state", "on"},
        {"PUT", "/api/v1/boards/rack/relays/tank%20valve", R"({"state": "toggle"})", 200, "/relays/1/state", "off"},
        {"GET", "/api/v1/boards/rack", "", 200, "/relays/1/name", "tank valve"},
        {"GET", "/api/v1/boards/rack/relays/pump", "", 200, "/state", "on"},
        {"GET", "/api/v1/boards/rack/relays/K2", "", 200, "/name", "tank valve"},
        {"GET", "/api/v1/boards/rack/relays/tank%20valve", "", 200, "/state", "off"},
        {"GET", "/api/v1/boards/rack/relays/2", "", 200, "/number", 2},
        {"GET", "/api/v1/boards/rack/relays/17", "", 404, "/error", "no relay '17' on board rack"},
        {"GET", "/api/v1/boards/far-side/relays/1", "", 200, "/status", "offline"},
        {"GET", "/api/v1/boards/far-side/relays/1", "", 200, "/state", "unknown"},
        {"GET", "/api/v1/boards/nosuch/relays/1", "", 404, "", nullptr},
        {"PUT", "/api/v1/boards/rack/relays/3", R"({"state": "maybe"})", 400, "", nullptr},
        {"PUT", "/api/v1/boards/rack/relays/3", R"({"state": "pulse 5"})", 400, "", nullptr},
        {"PUT", "/api/v1/boards/rack/relays/3", R"({"pulse_ms": 0})", 400, "", nullptr},
        {"PUT", "/api/v1/boards/rack/relays/3", R"({"pulse_ms": "50"})", 400, "", nullptr},
        {"PUT", "/api/v1/boards/rack/relays/3", R"({"pulse_ms": 90000000})", 400, "", nullptr},
        {"PUT", "/api/v1/boards/rack/relays/3", R"({"state": "on", "pulse_ms": 5})", 400, "", nullptr},
        {"PUT", "/api/v1/boards/rack/relays/3", R"({"cycle_ms": 0})", 400, "", nullptr},
        {"PUT", "/api/v1/boards/rack/relays/3", R"({"cycle_ms": "2000"})", 400, "", nullptr},
        {"PUT", "/api/v1/boards/rack/relays/3", R"({"cancel": false})", 400, "/error", "cancel must be true"},
        {"PUT", "/api/v1/boards/rack/relays/4", R"({"cancel": true})", 200, "/relays/3/state", "off"},
        {"PUT", "/api/v1/boards/rack/relays/3", "on", 400, "/error", "the body must be a JSON object"},
        {"PUT", "/api/v1/boards/rack/relays/17", R"({"state": "on"})", 404, "/error", "no relay '17' on board rack"},
        {"PUT", "/api/v1/boards/nosuch/relays/1", R"({"state": "on"})", 404, "", nullptr},
        {"PUT", "/api/v1/boards/far-side/relays/1", R"({"state": "on"})", 503, "/error", "board far-side is offline"},
        {"PUT", "/api/v1/boards/rack/state", full16.c_str(), 200, "/relays/15/state", "on"},
        {"PUT", "/api/v1/boards/rack/state", R"({"relays": {"pump": "off", "K3": true}})", 200, "/relays/2/state", "on"},
        {"PUT", "/api/v1/boards/rack/state", R"({"relays": [1, 0]})", 400, "", nullptr},
        {"PUT", "/api/v1/boards/rack/state", R"({"relays": {"nosuch": 1}})", 400, "", nullptr},
        {"PUT", "/api/v1/boards/rack/state", R"({"state": "on"})", 400, "", nullptr},
        {"PUT", "/api/v1/boards/far-side/state", R"({"relays": {"1": 1}})", 503, "", nullptr},
        {"GET", "/api/v1/programs", "", 200, "/programs/0/name", "broken"},
        {"GET", "/api/v1/programs/broken", "", 200, "/state", "idle"},
        {"GET", "/api/v1/programs/nosuch", "", 404, "", nullptr},
        {"POST", "/api/v1/programs/nosuch/run", "", 404, "", nullptr},
        {"POST", "/api/v1/programs/..%2Fescape/run", "", 404, "", nullptr},
        {"POST", "/api/v1/programs/broken/run", "", 400, "", nullptr},
        {"GET", "/api/v1/programs/broken", "", 200, "/state", "refused"},
        {"GET", "/api/v1/nothing", "", 404, "/error", "no such route"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        const Answer answer = request(rig.port(), c.method, c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        const Json doc = answer.json();
        // The lookups below need an object, so an answer of any other kind ends the test here.
        ASSERT_TRUE(doc.is_object()) << answer.body;
        // Whatever the row expects, a refusal must give its reason as text that is not empty.
        if (c.status >= 400) {
            EXPECT_TRUE(doc["error"].is_string() && !doc["error"].get<std::string>().empty());
        }
        if (*c.pointer != '\0') {
            // A pointer that leads nowhere yields null, so a missing field shows as a mismatch and
            // not as an exception.
            EXPECT_EQ(doc.value(Json::json_pointer(c.pointer), Json()), c.expected) << answer.body;
        }
        EXPECT_EQ(answer.header("Content-Type"), "application/json");
    }
    // The answers were the board's: it holds what the last write said.
    std::vector<int> expected(16, 0);
    // The full mask left relays 1 and 16 on. The named write after it turned pump, relay 1, off
    // and K3 on and left the others as they were, so indexes 2 and 15 remain. The refused writes
    // after that changed nothing.
    expected[2] = expected[15] = 1;
    EXPECT_EQ(board.relays(), expected);
    // One line for each refusal, naming the client.
    EXPECT_TRUE(rig.logs.contains("http: refused PUT /api/v1/boards/rack/relays/17 from 127.0.0.1: 404"));
}

// A pulse is answered once the relay is on, and the service turns it off later by itself, without
// a second request.
TEST(HttpApi, APulseAnswersOnAndEndsOff)
{
    HttpRig rig;
    auto& board = rig.addBoard("rack");
    rig.startRackAndAbsent();
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    const Answer on = request(rig.port(), "PUT", "/api/v1/boards/rack/relays/pump", R"({"pulse_ms": 200})");
    EXPECT_EQ(on.status, 200);
    EXPECT_EQ(on.json()["relays"][0]["state"], "on");
    // Read without waiting: had the answer gone out ahead of the write, the relay could still be
    // off here.
    EXPECT_EQ(board.relays()[0], 1) << "the answer came after the write";
    EXPECT_TRUE(eventually([&] { return board.relays()[0] == 0; }));
}

// A running program owns its boards. Commands to them and further runs are refused with 409 until
// it stops or ends, and the board's own document names the program in the meantime.
TEST(HttpApi, ProgramsRunStopAndHoldTheirBoards)
{
    HttpRig rig;
    rig.addBoard("rack");
    rig.dir.write("programs/blink.yaml", kBlinkProgram);
    rig.dir.write("programs/once.yaml", kOnceProgram);
    rig.startRackAndAbsent();
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    const int port = rig.port();

    // 202 and not 200, since the program has been started and goes on after the answer.
    Answer run = request(port, "POST", "/api/v1/programs/blink/run");
    EXPECT_EQ(run.status, 202) << run.body;
    EXPECT_EQ(run.json()["state"], "running");
    EXPECT_EQ(run.json()["boards"], Json::array({"rack"}));
    EXPECT_EQ(request(port, "GET", "/api/v1/boards/rack").json()["program"], "blink");
    // Relay 2 is refused because the whole board is held, whichever relays the program switches.
    EXPECT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/2", R"({"state": "on"})").status, 409);
    EXPECT_EQ(request(port, "PUT", "/api/v1/boards/rack/state", R"({"relays": {"2": 1}})").status, 409);
    // A program that is already running cannot be started a second time.
    EXPECT_EQ(request(port, "POST", "/api/v1/programs/blink/run").status, 409);
    EXPECT_EQ(request(port, "POST", "/api/v1/programs/once/run").status, 409) << "its board is busy";
    const Answer stop = request(port, "POST", "/api/v1/programs/blink/stop");
    EXPECT_EQ(stop.status, 200);
    EXPECT_EQ(stop.json()["state"], "stopped");
    // The field stays in the document and becomes null, so clients need not tell a missing field
    // from a free board.
    EXPECT_TRUE(request(port, "GET", "/api/v1/boards/rack").json()["program"].is_null());
    // The same command that met 409 above passes as soon as the program has stopped.
    EXPECT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/2", R"({"state": "on"})").status, 200);

    EXPECT_EQ(request(port, "POST", "/api/v1/programs/once/run").status, 202);
    // This program finishes by itself, at a time the test does not know, and then reads "ended",
    // where one stopped by request reads "stopped".
    EXPECT_TRUE(eventually([&] { return request(port, "GET", "/api/v1/programs/once").json()["state"] == "ended"; }));
    const Json list = request(port, "GET", "/api/v1/programs").json();
    ASSERT_EQ(list["programs"].size(), 2u);
    // The list is in order of name, blink before once, so the indexes are fixed.
    EXPECT_EQ(list["programs"][0]["name"], "blink");
    EXPECT_EQ(list["programs"][1]["state"], "ended");
}

// A write that fails stops the program and says why, also when it was the
// program's last instruction: a failed run never reads as one that ended.
TEST(HttpApi, AProgramWhoseWriteFailsIsStoppedWithItsError)
{
    HttpRig rig;
    auto& board = rig.addBoard("rack");
    rig.dir.write("programs/once.yaml", kOnceProgram);
    rig.startRackAndAbsent();
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    // Set after the board came online, so the connect succeeds and the program's write is the
    // first to meet the fault.
    board.setFault(sim::Fault::Stalled);
    // The start is still accepted: the failure shows only when the program writes.
    EXPECT_EQ(request(rig.port(), "POST", "/api/v1/programs/once/run").status, 202);
    Json state;
    EXPECT_TRUE(eventually([&] {
        // Kept outside the lambda, so the checks below judge the very answer that ended the wait.
        state = request(rig.port(), "GET", "/api/v1/programs/once").json();
        return state["state"] != "running";
    }));
    EXPECT_EQ(state["state"], "stopped") << state.dump();
    EXPECT_EQ(state["error"], "Error : rack Failed") << state.dump();
    // Lets the board read again before the rig is taken down.
    board.setFault(sim::Fault::None);
}

// A token has to match as a whole, under the Bearer scheme, and the log names its label in place
// of its text. The wrong ones are chosen close to right: one character short, one too long, and
// another token's beginning at the right length.
TEST(HttpAuth, TokensAreCheckedWholeAndNeverLogged)
{
    const std::string ci = "ci-0123456789abcdef";
    const std::string phone = "phone-fedcba9876543210-long";
    // The text also has a comment, a blank line and several blanks between label and token, which
    // the parser has to take.
    HttpRig rig("", makeTokens("# who may switch\nci " + ci + "\n\nphone   " + phone + "\n"));
    rig.addBoard("rack");
    rig.startRackAndAbsent();
    const int port = rig.port();
    struct Case {
        httplib::Headers headers;
        int status;
    };
    // The last row writes the scheme in lower case, which is accepted; the Basic row carries a
    // valid token under the wrong scheme and is not.
    const Case cases[] = {
        {{}, 401},
        {bearer("wrong-token-wrong-token"), 401},
        {bearer(ci.substr(0, ci.size() - 1)), 401},  // a prefix
        {bearer(ci + "x"), 401},                     // longer
        {bearer(phone.substr(0, ci.size())), 401},   // another's prefix, of this one's length
        {bearer(""), 401},
        {{{"Authorization", "Basic " + ci}}, 401},
        {bearer(ci), 200},
        {{{"Authorization", "bearer " + phone}}, 200},
    };
    for (const auto& c : cases) {
        // The value alone names the row, as the header is Authorization wherever there is one.
        const std::string shown = c.headers.empty() ? "none" : c.headers.begin()->second;
        SCOPED_TRACE(shown);
        const Answer answer = request(port, "GET", "/api/v1/boards", "", c.headers);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 401) {
            // HTTP asks for this header on a 401, to name the scheme the client should use.
            EXPECT_EQ(answer.header("WWW-Authenticate"), "Bearer");
            EXPECT_TRUE(answer.json()["error"].is_string());
        }
    }
    // Every route asks, the page's files do not.
    EXPECT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/1", R"({"state": "on"})").status, 401);
    EXPECT_EQ(request(port, "POST", "/api/v1/programs/x/run").status, 401);
    // Without a token an unknown route answers as a known one does. With a token the next line
    // gets the real 404.
    EXPECT_EQ(request(port, "GET", "/api/v1/no-such-route").status, 401);
    EXPECT_EQ(request(port, "GET", "/api/v1/no-such-route", "", bearer(ci)).status, 404);
    EXPECT_EQ(request(port, "GET", "/", "").status, 404) << "no page installed here, but no token asked";
    {
        // The event stream asks for the token before it opens: the request ends by itself, with
        // the status in place of a first event.
        EventStream refused(port);
        EXPECT_TRUE(eventually([&] { return refused.hasEnded(); }));
        EXPECT_EQ(refused.statusCode(), 401);
    }
    EXPECT_TRUE(rig.logs.contains("(token 'ci'): 404 no such route"));
    EXPECT_TRUE(rig.logs.contains("from 127.0.0.1: 401 wrong token"));
    for (const auto& line : rig.logs.lines()) {
        // The label "ci" belongs in the log, so the prefix "ci-" is cut off and the rest of the
        // token is searched for. For phone the prefix is 6 characters long.
        EXPECT_EQ(line.find(ci.substr(3)), std::string::npos) << line;
        EXPECT_EQ(line.find(phone.substr(6)), std::string::npos) << line;
    }
}

// Checks the parser's refusals, then what loading a file says about its permissions. A refusal
// names the line and the label but not the token, since the message may end up in a log.
TEST(HttpAuth, TokenFilesAreCheckedBeforeUse)
{
    struct Case {
        const char* text;
        const char* error;
    };
    // A scope is matched by its exact spelling, so "Control" is refused, and a board list may have
    // no empty entry, so "control:rack,,b" is refused too. The same token under two labels would
    // leave unclear which of them a request came from.
    const Case cases[] = {
        {"ci short\n", "line 1 (ci): the token is shorter than 16"},
        {"ci\n", "line 1: expected '<label> <token>'"},
        {"a 0123456789abcdef\na fedcba9876543210\n", "line 2: label 'a' is used twice"},
        {"a 0123456789abcdef read extra\n", "line 1: more than a label, a token and a scope"},
        {"a 0123456789abcdef extra\n", "line 1: the scope 'extra' is none of read, control"},
        {"a 0123456789abcdef Control\n", "line 1: the scope 'Control' is none of"},
        {"a 0123456789abcdef control:\n", "line 1: an empty board name in scope 'control:'"},
        {"a 0123456789abcdef control:rack,,b\n", "line 1: an empty board name"},
        {"# nothing\n\n", "no token in the file"},
        {"a 0123456789abcdef\nb 0123456789abcdef\n", "line 2 (b): the token of label 'a' again"},
        {"caf\xE9 0123456789abcdef\n", "line 1: the label is not UTF-8 text"},
        {"a\x1B[2J 0123456789abcdef\n", "line 1: the label is not UTF-8 text without control characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(svc::Tokens::parse(c.text, "tokens", error));
        // The table holds only part of each message, so the file name around it is not tied down.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find("0123456789abcdef"), std::string::npos) << "never a token: " << error;
    }
    TempDir dir;
    const std::string path = dir.write("tokens", "ci 0123456789abcdef\n");
    ::chmod(path.c_str(), 0644);
    std::string error;
    std::string warning;
    const auto tokens = svc::Tokens::load(path, error, warning);
    ASSERT_TRUE(tokens) << error;
    // Mode 0644 lets others read the file. That is a warning and not an error: the tokens are
    // loaded all the same, as the next check shows.
    EXPECT_NE(warning.find("may be read by other users"), std::string::npos);
    EXPECT_EQ(tokens->check("0123456789abcdef"), std::optional<std::string>("ci"));
    // The service's own group may read it (0640 root:quillond); others may not.
    const std::pair<mode_t, bool> modes[] = {{0640, false}, {0600, false}, {0604, true}, {0664, true}};
    // Read permission for others decides. 0640 gives it to the group alone and stays quiet; 0604
    // and 0664 give it to everyone and bring the warning. The load succeeds with each of the four
    // modes.
    for (const auto& [mode, warned] : modes) {
        ::chmod(path.c_str(), mode);
        std::string why;
        std::string said;
        ASSERT_TRUE(svc::Tokens::load(path, why, said)) << why;
        // The message shows the mode in octal, as it is written in the table.
        EXPECT_EQ(!said.empty(), warned) << std::oct << mode << ": " << said;
    }
}

// Three kinds of scope are tried: none, which may do everything; read; and control with a list of
// boards. Each token's refusals are followed by requests that pass, so a scope that blocked too
// much would show as well.
TEST(HttpAuth, ScopesLimitWhatATokenMayChange)
{
    const std::string all = "all-0123456789abcdef";
    const std::string reader = "reader-0123456789abcdef";
    const std::string rackOnly = "rack-0123456789abcdef";
    const std::string otherOnly = "other-0123456789abcdef";
    HttpRig rig("", makeTokens("all " + all + "\nreader " + reader + " read\nrack " + rackOnly +
                               " control:rack\nother " + otherOnly + " control:far-side,lab\n"));
    rig.addBoard("rack");
    rig.startRackAndAbsent();
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    const int port = rig.port();
    const std::string on = R"({"state": "on"})";
    struct Case {
        // References to the strings above, which live to the end of the test.
        const std::string& token;
        const char* method;
        const char* path;
        int status;
    };
    // %63 is the letter c, so "ra%63k" is rack. The scope is checked against the decoded name: it
    // refuses the other board's token and lets rack's own through. The PUT to far-side brings 403
    // and not 503, so the scope is asked before the board's state.
    const Case cases[] = {
        {reader, "GET", "/api/v1/boards", 200},
        {reader, "GET", "/api/v1/boards/rack", 200},
        {reader, "PUT", "/api/v1/boards/rack/relays/3", 403},
        {reader, "PUT", "/api/v1/boards/rack/state", 403},
        {reader, "POST", "/api/v1/boards/rack/reinit", 403},
        {reader, "POST", "/api/v1/programs/walk/run", 403},
        {reader, "POST", "/api/v1/programs/walk/stop", 403},
        {otherOnly, "PUT", "/api/v1/boards/rack/relays/3", 403},
        {otherOnly, "PUT", "/api/v1/boards/ra%63k/relays/3", 403},  // the decoded name counts
        {otherOnly, "POST", "/api/v1/boards/rack/reinit", 403},
        {rackOnly, "POST", "/api/v1/programs/walk/run", 403},    // programs span boards
        {rackOnly, "PUT", "/api/v1/boards/far-side/relays/1", 403},
        {rackOnly, "GET", "/api/v1/boards/far-side", 200},
        {rackOnly, "PUT", "/api/v1/boards/ra%63k/relays/1", 200},
        {rackOnly, "PUT", "/api/v1/boards/rack/relays/pump", 200},
        {all, "PUT", "/api/v1/boards/rack/relays/2", 200},
        {all, "POST", "/api/v1/programs/walk/run", 404},  // let through: no such program here
    };
    for (const auto& c : cases) {
        // The part before the first dash names the token in the trace, as in "reader" for
        // reader-0123456789abcdef.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " with " + c.token.substr(0, c.token.find('-')));
        // The same body goes with each row; request() drops it for GET.
        const Answer answer = request(port, c.method, c.path, on, bearer(c.token));
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 403) {
            EXPECT_TRUE(answer.json()["error"].is_string());
        }
    }
    // The refused ones switched nothing.
    const Json relays = request(port, "GET", "/api/v1/boards/rack", "", bearer(reader)).json()["relays"];
    // Relay 1 was turned on by rack's own token and relay 2 by the token without a scope. Relay 3
    // was named in refused requests alone, so it must still be off.
    EXPECT_EQ(relays[0]["state"], "on");
    EXPECT_EQ(relays[1]["state"], "on");
    EXPECT_EQ(relays[2]["state"], "off");
    EXPECT_TRUE(rig.logs.contains("(token 'reader'): 403 token 'reader' (scope read) may only read"));
    EXPECT_TRUE(rig.logs.contains("(token 'other'): 403 token 'other' (scope control:far-side,lab) may not control board rack"));
}

// A command that was carried out leaves one line with its route, client, token label, relay and
// body. That line is how an operator finds out who switched what.
TEST(HttpAuth, EveryCarriedOutCommandIsLoggedOnceWithItsSource)
{
    const std::string ci = "ci-0123456789abcdef";
    HttpRig rig("", makeTokens("ci " + ci + "\n"));
    rig.addBoard("rack");
    rig.startRackAndAbsent();
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    const int port = rig.port();
    // Three requests of three kinds, a command carried out, a command refused and a read, of which
    // the first alone may add a line of the counted form.
    ASSERT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/pump", R"({"state": "on"})", bearer(ci)).status, 200);
    ASSERT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/nosuch", R"({"state": "on"})", bearer(ci)).status, 404);
    ASSERT_EQ(request(port, "GET", "/api/v1/boards/rack", "", bearer(ci)).status, 200);
    const std::string line = "http: PUT /api/v1/boards/rack/relays/pump from 127.0.0.1 (token 'ci'): relay pump {\"state\":\"on\"}";
    int carriedOut = 0;
    for (const auto& logged : rig.logs.lines()) {
        // ": relay " marks a command that was carried out. The line for a refusal has its status
        // at that place.
        if (logged.find("http: PUT") != std::string::npos && logged.find(": relay ") != std::string::npos) ++carriedOut;
        EXPECT_EQ(logged.find(ci.substr(3)), std::string::npos) << "never the token: " << logged;
    }
    EXPECT_TRUE(rig.logs.contains(line));
    EXPECT_EQ(carriedOut, 1) << "the refused one is logged as refused, the read not at all";
}

// The Prometheus text format, read back as a scraper would: every sample's
// family announced by HELP and TYPE first, values numbers, a histogram's
// buckets cumulative up to +Inf, which equals its count.
struct Scrape {
    std::map<std::string, double> samples;  // "name{labels}" -> value
    std::string fault;                      // empty: valid
};

// Reads the text line by line and goes on after a fault, so when there are several the last one is
// reported. A blank line counts as a fault too, since it has no space in front of a value.
Scrape parseMetrics(const std::string& text)
{
    Scrape scrape;
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string where = "line " + std::to_string(number) + ": ";
        std::istringstream words(line);
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            // Takes the first word after the name. For TYPE that is the whole value, and for HELP
            // it is enough to show that there is a text.
            std::string hash, kind, name, rest;
            words >> hash >> kind >> name >> rest;
            if (rest.empty()) scrape.fault = where + "no text after the name";
            if (kind == "HELP") helped.insert(name);
            if (kind == "TYPE") {
                if (rest != "gauge" && rest != "counter" && rest != "histogram") scrape.fault = where + "type " + rest;
                // The format allows one TYPE line for each family, so a second one is a fault even
                // when it says the same.
                if (types.count(name)) scrape.fault = where + name + " typed twice";
                types[name] = rest;
            }
            continue;
        }
        // The value follows the last space, since a label's value may hold spaces, as in
        // relay="tank valve". The brace is npos for a sample without labels, and then the space
        // ends the name.
        const auto brace = line.find('{');
        const auto space = line.rfind(' ');
        if (space == std::string::npos) {
            scrape.fault = where + "no value";
            continue;
        }
        // The labels stay in the key, so two samples of one family are told apart and can be
        // looked up by their text.
        const std::string key = line.substr(0, space);
        std::string name = line.substr(0, std::min(brace, space));
        if (!std::regex_match(name, std::regex("[a-zA-Z_:][a-zA-Z0-9_:]*"))) scrape.fault = where + "name " + name;
        // Checks what lies between the name and the value: pairs in braces, split by commas, each
        // value quoted. Inside the quotes a backslash may stand only before a backslash, a quote
        // or an n.
        if (brace != std::string::npos &&
            !std::regex_match(line.substr(brace, space - brace),
                              std::regex(R"(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*\})")))
            scrape.fault = where + "labels of " + line;
        // A histogram is announced under its base name while its samples carry a suffix, so
        // h_bucket counts as h if h was typed as a histogram. The type is asked for because a
        // plain counter may have a name that ends in _count.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string base = name.size() > std::strlen(suffix) ? name.substr(0, name.size() - std::strlen(suffix)) : "";
            if (name.size() > std::strlen(suffix) && name.compare(base.size(), std::string::npos, suffix) == 0 &&
                types.count(base) && types[base] == "histogram")
                name = base;
        }
        // Judged by the lines read so far, so an announcement that comes after its sample does not
        // help.
        if (!types.count(name) || !helped.count(name)) scrape.fault = where + name + " before its HELP and TYPE";
        char* end = nullptr;
        const std::string value = line.substr(space + 1);
        const double number_ = std::strtod(value.c_str(), &end);
        // strtod also reads "+Inf", and it has to use up the text: for "one" it stops at the first
        // letter, which is a fault.
        if (value.empty() || *end != '\0') scrape.fault = where + "value " + value;
        if (scrape.samples.count(key)) scrape.fault = where + key + " twice";
        scrape.samples[key] = number_;
    }
    return scrape;
}

// The metrics ask for a token as the API does, and a read scope is enough. The commands made first
// give each counter under test a known value.
TEST(HttpMetrics, PrometheusTextUnderTheTokenRules)
{
    const std::string reader = "reader-0123456789abcdef";
    HttpRig rig("", makeTokens("reader " + reader + " read\nci ci-0123456789abcdef\n"));
    rig.addBoard("rack");
    rig.startRackAndAbsent();
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    const int port = rig.port();
    EXPECT_EQ(request(port, "GET", "/metrics").status, 401);
    EXPECT_EQ(request(port, "GET", "/metrics", "", bearer("wrong-token-wrong-token")).status, 401);
    const auto ci = bearer("ci-0123456789abcdef");
    // One command that is carried out, one to the offline board and one to an unknown relay: 200,
    // 503 and 404, each of which shows in a counter or histogram below.
    ASSERT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/pump", R"({"state": "on"})", ci).status, 200);
    ASSERT_EQ(request(port, "PUT", "/api/v1/boards/far-side/relays/1", R"({"state": "on"})", ci).status, 503);
    ASSERT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/nosuch", R"({"state": "on"})", ci).status, 404);
    // Open during the scrape, so that the gauge of event clients has something to count. Waiting
    // for an event makes sure the stream has been let in before the metrics are read.
    EventStream stream(port, bearer(reader));
    ASSERT_TRUE(eventually([&] { return stream.last("board", "far-side").has_value(); }));

    const Answer answer = request(port, "GET", "/metrics", "", bearer(reader));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const Scrape scrape = parseMetrics(answer.body);
    // The values mean little if the text is malformed, so the test ends here and prints it.
    ASSERT_EQ(scrape.fault, "") << answer.body;
    // An absent sample reads as -1, which fails each comparison below, also those that expect 0.
    const auto value = [&](const std::string& key) {
        const auto found = scrape.samples.find(key);
        return found == scrape.samples.end() ? -1.0 : found->second;
    };
    EXPECT_EQ(value(R"(quillond_board_online{board="rack"})"), 1);
    EXPECT_EQ(value(R"(quillond_board_online{board="far-side"})"), 0);
    EXPECT_EQ(value(R"(quillond_relay_on{board="rack",relay="pump"})"), 1);
    EXPECT_EQ(value(R"(quillond_relay_on{board="rack",relay="tank valve"})"), 0);
    EXPECT_GE(value(R"(quillond_board_writes_total{board="rack"})"), 2) << "the power-on write and the command's";
    EXPECT_EQ(value(R"(quillond_board_write_failures_total{board="rack"})"), 0);
    // far-side never connected and rack connected once; a reconnect in between would make this 2.
    EXPECT_EQ(value(R"(quillond_board_connects_total{board="rack"})"), 1);
    EXPECT_EQ(value(R"(quillond_commands_refused_total{board="far-side",reason="offline"})"), 1);
    EXPECT_EQ(value(R"(quillond_commands_refused_total{board="rack",reason="no_relay"})"), 1);
    EXPECT_EQ(value(R"(quillond_command_write_seconds_count{board="rack"})"), 1);
    EXPECT_EQ(value(R"(quillond_command_write_seconds_bucket{board="rack",le="+Inf"})"), 1);
    EXPECT_GT(value(R"(quillond_command_write_seconds_sum{board="rack"})"), 0);
    // Buckets never fall.
    double last = 0;
    // A single command was timed, so a bucket that holds its time reads 1 and a smaller one 0.
    // None may exceed 1, and the largest must reach it.
    for (const auto& [key, v] : scrape.samples) {
        if (key.rfind(R"(quillond_command_write_seconds_bucket{board="rack")", 0) != 0) continue;
        EXPECT_LE(v, 1) << key;
        last = std::max(last, v);
    }
    EXPECT_EQ(last, 1);
    EXPECT_EQ(value("quillond_event_clients"), 1);
}

// The metrics test relies on parseMetrics to notice bad text, so the parser gets some here. The
// first and the last row are valid and must pass without a fault.
TEST(HttpMetrics, TheTextParserCatchesFaults)
{
    struct Case {
        const char* text;
        const char* fault;  // part of the fault; "" for valid
    };
    // In the third row the backslash escapes the closing quote, so the label's value has no end.
    // The last row has a histogram whose suffixed samples must be found under the family h.
    const Case cases[] = {
        {"# HELP a x\n# TYPE a gauge\na{b=\"c\"} 1\n", ""},
        {"a 1\n", "before its HELP and TYPE"},
        {"# HELP a x\n# TYPE a gauge\na{b=\"c\\\"} 1\n", "labels"},
        {"# HELP a x\n# TYPE a gauge\na{b=c} 1\n", "labels"},
        {"# HELP a x\n# TYPE a gauge\na one\n", "value"},
        {"# HELP a x\n# TYPE a sometimes\na 1\n", "type"},
        {"# HELP h x\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string fault = parseMetrics(c.text).fault;
        // An empty string is found in any text, so the valid rows need a comparison of their own.
        if (std::string(c.fault).empty())
            EXPECT_EQ(fault, "");
        else
            EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    }
}

// Without tokens two rules take their place: the config accepts loopback addresses alone, and a
// request must name this service in its Host header and, if it sends one, in its Origin.
TEST(HttpAuth, WithoutTokensOnlyLoopbackAndOnlyThisSite)
{
    // Off loopback a token file is needed: the config says so.
    for (const char* listen : {"0.0.0.0", "192.168.1.20", "::", "lab.example"}) {
        std::string error;
        // The address is quoted in the YAML because "::" could not stand there as plain text.
        EXPECT_FALSE(svc::parseConfig(std::string("http: {listen: '") + listen + "'}\n", "c.yaml", "h", error));
        EXPECT_NE(error.find("not a loopback address: set 'http.tokens'"), std::string::npos) << error;
    }
    for (const char* listen : {"127.0.0.1", "127.8.0.2", "::1", "localhost"}) {
        std::string error;
        EXPECT_TRUE(svc::parseConfig(std::string("http: {listen: '") + listen + "'}\n", "c.yaml", "h", error))
            << listen << ": " << error;
    }
    std::string error;
    // With a token file named, the config takes an address off loopback.
    EXPECT_TRUE(svc::parseConfig("http: {listen: 0.0.0.0, tokens: /x}\n", "c.yaml", "h", error)) << error;

    HttpRig rig;
    auto& board = rig.addBoard("rack");
    rig.startRackAndAbsent();
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    const int port = rig.port();
    // An origin is scheme, host and port together, so the port the system chose belongs in it.
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        httplib::Headers headers;
        int status;
    };
    // The https row differs from the service's own origin in the scheme alone. The rebound.example
    // row is what a browser sends when a foreign name has been made to resolve to loopback: the
    // connection arrives here, but the Host header still carries the foreign name. A client that
    // sends no Origin, such as a script, is let through.
    const Case cases[] = {
        {{}, 200},
        {{{"Origin", own}}, 200},
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Origin", "https://127.0.0.1:" + std::to_string(port)}}, 403},
        {{{"Host", "rebound.example:" + std::to_string(port)}}, 403},
        {{{"Host", "localhost:" + std::to_string(port)}, {"Origin", "http://localhost:" + std::to_string(port)}}, 200},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [k, v] : c.headers) shown += k + ": " + v + "; ";
        SCOPED_TRACE(shown);
        // A toggle and not an "on", so that the relay's last state tells how many requests took
        // effect.
        const Answer answer = request(port, "PUT", "/api/v1/boards/rack/relays/pump", R"({"state": "toggle"})", c.headers);
        EXPECT_EQ(answer.status, c.status) << answer.body;
    }
    // The first, second and last rows pass, so the relay goes on, off, on. One refused toggle
    // getting through would leave it off.
    EXPECT_EQ(board.relays()[0], 1) << "three toggles went through";
    EXPECT_TRUE(rig.logs.contains("403 cross-site request refused"));
}

// A new stream opens with the state of the boards and programs, then follows changes made by other
// requests. It is read by a second thread, so what it shows is waited for.
TEST(HttpEvents, SnapshotThenEveryChangeAndAnEndAtStop)
{
    // A cap of two can be filled by the two streams below, which leaves the third to be refused.
    HttpRig rig(", max_event_clients: 2");
    rig.addBoard("rack");
    rig.dir.write("programs/blink.yaml", kBlinkProgram);
    rig.startRackAndAbsent();
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    const int port = rig.port();

    EventStream stream(port);
    // Waits for a board and a program, since the lines below dereference the results of last().
    ASSERT_TRUE(eventually([&] { return stream.last("board", "far-side") && stream.last("program", "blink"); }));
    EXPECT_EQ(stream.statusCode(), 200);
    EXPECT_EQ((*stream.last("board", "rack"))["status"], "online");
    EXPECT_EQ((*stream.last("program", "blink"))["state"], "idle");

    ASSERT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/3", R"({"state": "on"})").status, 200);
    // Index 2 is relay 3. The PUT has been answered by now, but its event may still be on its way
    // to the reader.
    EXPECT_TRUE(eventually([&] { return (*stream.last("board", "rack"))["relays"][2]["state"] == "on"; }));
    ASSERT_EQ(request(port, "POST", "/api/v1/programs/blink/run").status, 202);
    EXPECT_TRUE(eventually([&] { return (*stream.last("program", "blink"))["state"] == "running"; }));
    // Starting a program changes two documents, the program's own and that of the board it holds,
    // and each has an event of its own.
    EXPECT_TRUE(eventually([&] { return (*stream.last("board", "rack"))["program"] == "blink"; }));
    ASSERT_EQ(request(port, "POST", "/api/v1/programs/blink/stop").status, 200);
    EXPECT_TRUE(eventually([&] { return (*stream.last("program", "blink"))["state"] == "stopped"; }));
    EXPECT_TRUE(eventually([&] { return (*stream.last("board", "rack"))["program"].is_null(); }));

    // Streams beyond the cap are turned away at once; requests still pass.
    EventStream second(port);
    // The second stream has to be in before the third is opened, or the third could take its place
    // under the cap.
    ASSERT_TRUE(eventually([&] { return second.last("board", "rack").has_value(); }));
    {
        // In a block of its own, so the refused client is gone before the service is stopped.
        EventStream third(port);
        EXPECT_TRUE(eventually([&] { return third.hasEnded(); }));
        EXPECT_EQ(third.statusCode(), 503);
    }
    // An ordinary request is not counted against the cap on streams.
    EXPECT_EQ(request(port, "GET", "/api/v1/boards/rack").status, 200);

    // Stopping ends the open streams; nothing waits for their clients.
    rig.service->stop();
    EXPECT_TRUE(stream.hasEnded());
    EXPECT_TRUE(second.hasEnded());
}

// With a certificate configured the same port speaks TLS alone. The client really verifies it, so
// a wrong certificate or a wrong name would fail the first request.
TEST(HttpApi, ServesTlsWithItsCertificate)
{
    TempDir files;
    const std::string cert = files.file("cert.pem");
    const std::string key = files.file("key.pem");
    // A self-signed certificate made for this test. The address goes into subjectAltName because
    // the client connects to an IP address and checks for it there.
    if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                     "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                     " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no openssl tool to make a certificate";
    HttpRig rig(", tls: {cert_file: " + cert + ", key_file: " + key + "}");
    rig.addBoard("rack");
    rig.startRackAndAbsent();
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    EXPECT_TRUE(rig.logs.contains("serving on https://127.0.0.1:"));
    httplib::SSLClient client("127.0.0.1", rig.port());
    // Being self-signed, the certificate serves as its own authority.
    client.set_ca_cert_path(cert.c_str());
    client.enable_server_certificate_verification(true);
    // Under TLS the service's own origin begins with https, so the check on Origin has to follow
    // the scheme in use.
    const std::string own = "https://127.0.0.1:" + std::to_string(rig.port());
    auto put = client.Put("/api/v1/boards/rack/relays/pump", {{"Origin", own}}, R"({"state": "on"})", "application/json");
    ASSERT_TRUE(put) << httplib::to_string(put.error());
    EXPECT_EQ(put->status, 200) << put->body;
    auto list = client.Get("/api/v1/boards");
    ASSERT_TRUE(list);
    EXPECT_EQ(Json::parse(list->body)["boards"][0]["relays"][0]["state"], "on");

    // Plain HTTP to the TLS port is no request: the connection just ends.
    RawConnection plain(rig.port());
    ASSERT_TRUE(plain.send("GET /api/v1/boards HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The end of the connection is what is tested. A service that took the plain bytes for an
    // unfinished handshake could leave the client waiting.
    EXPECT_TRUE(plain.closedWithin(5000ms));
    // Whatever bytes came back, they are not the list that was asked for.
    EXPECT_EQ(plain.text.find("\"boards\""), std::string::npos);
}

// A program file whose name is not UTF-8 reaches the lists, the event
// stream's snapshot and their JSON: every request is answered (a name that
// cannot be shown as it is shows U+FFFD) and the service serves on.
TEST(HttpFaults, AFileNameThatIsNotUtf8NeverEndsTheService)
{
    HttpRig rig;
    rig.addBoard("rack");
    // In UTF-8 the byte 0xE9 opens a sequence of three bytes, and the dot after it cannot continue
    // one, so the name is invalid as a whole.
    rig.dir.write("programs/caf\xE9.yaml", kBlinkProgram);
    rig.startRackAndAbsent();
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    const Answer list = request(rig.port(), "GET", "/api/v1/programs");
    // Status 0 would mean that the connection broke off without an answer, as it does when the
    // process dies.
    ASSERT_NE(list.status, 0) << "answered";
    EXPECT_TRUE(list.json().is_object()) << list.body;
    {
        // The snapshot walks the programs as well, on another path than the list, so it is asked
        // for separately.
        EventStream stream(rig.port());
        EXPECT_TRUE(eventually([&] { return stream.last("board", "rack").has_value(); })) << "the snapshot came";
    }
    // Shows that the service still switches a relay after both.
    EXPECT_EQ(request(rig.port(), "PUT", "/api/v1/boards/rack/relays/1", R"({"state": "on"})").status, 200);
    // A 500 is an answer too and is accepted here, but then the log has to give its cause, once.
    if (list.status == 500) {
        EXPECT_EQ(rig.logs.count("http: GET /api/v1/programs from 127.0.0.1 failed: "), 1u) << "once, with its cause";
    }
}

// What curl and scripts send: a POST without data carries no length, and is
// answered at once, a missing token before a bad body.
TEST(HttpClients, ABodilessPostIsAnsweredAtOnceAndATokenComesFirst)
{
    const std::string token = "ci-0123456789abcdef";
    HttpRig rig("", makeTokens("ci " + token + "\n"));
    rig.addBoard("rack");
    rig.dir.write("programs/blink.yaml", kBlinkProgram);
    rig.startRackAndAbsent();
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    struct Case {
        const char* method;
        const char* path;
        bool withToken;
        int status;
    };
    // The second and third rows send the same PUT without a body: 401 without the token and 400
    // with it, so the token is checked first. The stop has to follow the run, which leaves blink
    // running.
    const Case cases[] = {
        {"POST", "/api/v1/programs/blink/run", false, 401},
        {"PUT", "/api/v1/boards/rack/relays/1", false, 401},
        {"PUT", "/api/v1/boards/rack/relays/1", true, 400},
        {"POST", "/api/v1/programs/blink/run", true, 202},
        {"POST", "/api/v1/programs/blink/stop", true, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // A raw connection, since httplib would add a Content-Length of its own to a request
        // without a body.
        RawConnection connection(rig.port());
        const std::string auth = c.withToken ? "Authorization: Bearer " + token + "\r\n" : "";
        const auto start = std::chrono::steady_clock::now();
        // The head is complete and says nothing about a body, neither a length nor chunks, which
        // in HTTP means that there is none.
        ASSERT_TRUE(connection.send(std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                                    "User-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n"));
        // A service that waited for a body would let these 4 s pass, and the next check would
        // report it.
        const auto answer = connection.answer(4000ms);
        ASSERT_TRUE(answer) << "answered, not left waiting for a body";
        EXPECT_EQ(answer->status, c.status) << answer->body;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
}

// The two headers have to be on each answer, not just on good ones: a cached 401 or 404 could
// outlive its cause, and a cached board would show an old state.
TEST(HttpApi, AnswersAreNeitherCachedNorSniffed)
{
    const std::string token = "ci-0123456789abcdef";
    HttpRig rig("", makeTokens("ci " + token + "\n"));
    rig.addBoard("rack");
    rig.startRackAndAbsent();
    // A served request, one without a token and an unknown route, since a refusal may be written
    // elsewhere than a normal answer.
    for (const auto& [path, headers] : std::vector<std::pair<std::string, httplib::Headers>>{
             {"/api/v1/boards", bearer(token)}, {"/api/v1/boards", {}}, {"/api/v1/nothing", bearer(token)}}) {
        SCOPED_TRACE(path);
        const Answer answer = request(rig.port(), "GET", path, "", headers);
        EXPECT_NE(answer.status, 0);
        EXPECT_EQ(answer.header("Cache-Control"), "no-store");
        EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
    }
}

// Slow clients and event streams take no thread of the service's: with 400
// requests trickling in and 200 streams open, a PUT is answered as usual.
TEST(HttpLoad, APutIsAnsweredBesideSlowClientsAndOpenStreams)
{
    // Both ends of 600 connections live in this process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // 600 connections take 1200 descriptors here, which leaves 400 of the 1600 for the rest of the
    // process. A hard limit below that cannot be raised without privileges, so the test is
    // skipped.
    if (files.rlim_max < 1600) GTEST_SKIP() << "the file limit (" << files.rlim_max << ") is below both ends of 600 connections";
    // Raises the soft limit where it is lower and leaves a higher one as it is.
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 1600);
    ::setrlimit(RLIMIT_NOFILE, &files);
    HttpRig rig;
    auto& board = rig.addBoard("rack");
    rig.startRackAndAbsent();
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    std::vector<std::unique_ptr<RawConnection>> slow;
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 400; ++i) {
        slow.push_back(std::make_unique<RawConnection>(rig.port(), ("127.0.4." + std::to_string(i % 4 + 1)).c_str()));
        ASSERT_TRUE(slow.back()->connected());
        // The head stops inside a header, without the blank line that would end it, so the service
        // has to keep the request open.
        ASSERT_TRUE(slow.back()->send("PUT /api/v1/boards/rack/relays/2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    }
    for (int i = 0; i < 200; ++i) {
        streams.push_back(std::make_unique<RawConnection>(rig.port(), "127.0.5.1"));
        ASSERT_TRUE(streams.back()->send("GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    // Each round gives a stream 1 ms to bring more and stops at the first one without its board
    // event. Text already read stays in its connection, so the rounds add up.
    ASSERT_TRUE(eventually([&] {
        for (auto& s : streams) {
            s->read(1ms);
            if (s->text.find("event: board") == std::string::npos) return false;
        }
        return true;
    })) << "every stream has its snapshot";
    // One more byte from each, so the slow requests are still moving when the PUT is timed.
    for (auto& c : slow) c->send("a");
    const auto start = std::chrono::steady_clock::now();
    // Timed from before the connect, so a wait to be accepted counts as well.
    const Answer put = request(rig.port(), "PUT", "/api/v1/boards/rack/relays/1", R"({"state": "on"})");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_LT(took, 2s) << "the benchmark measures this; here a generous bound";
    // Relay 1 was the PUT's. The slow requests name relay 2 but were never completed.
    EXPECT_EQ(board.relays()[0], 1);
}

// A board that stops reading (a hung adapter) costs one write timeout: the
// command that met it is a 503, the board is offline at once and further
// commands are refused at once; it comes back when it reads again, and the
// service stops promptly whatever the board does.
TEST(HttpApi, ABoardThatStopsReadingGoesOfflineAtOnceAndNeverHoldsTheStop)
{
    HttpRig rig;
    auto& board = rig.addBoard("rack");
    rig.startRackAndAbsent();
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    const int port = rig.port();
    // Whole milliseconds since the given time, on the steady clock, so a change of the system's
    // time does not disturb the limits below.
    const auto since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };

    // From here on the board takes no bytes, although its device stays open and present.
    board.setFault(sim::Fault::Stalled);
    auto start = std::chrono::steady_clock::now();
    Answer answer = request(port, "PUT", "/api/v1/boards/rack/relays/pump", R"({"state": "on"})");
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_NE(answer.body.find("did not take the write"), std::string::npos) << answer.body;
    EXPECT_LT(since(start), 5s) << "the write timeout, not the request's own 10 s";
    // Asked once and without waiting: the board has to be offline by the time the failed command
    // is answered.
    EXPECT_EQ(request(port, "GET", "/api/v1/boards/rack").json()["status"], "offline");
    start = std::chrono::steady_clock::now();
    answer = request(port, "PUT", "/api/v1/boards/rack/relays/2", R"({"state": "on"})");
    EXPECT_EQ(answer.status, 503) << answer.body;
    // The short limit tells a refusal from a second write timeout, which the command would have
    // cost if it had been tried on the board.
    EXPECT_LT(since(start), 1s) << "refused at once, not queued";

    board.setFault(sim::Fault::None);
    // No request asks for this: the service itself finds the board reading again.
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    EXPECT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/pump", R"({"state": "on"})").status, 200);
    EXPECT_EQ(board.relays()[0], 1);

    board.setFault(sim::Fault::Stalled);
    // On a thread of its own because the request is held up by the board. Its answer does not
    // matter, only that its write is under way when the stop comes.
    std::thread stalled([&] { request(port, "PUT", "/api/v1/boards/rack/relays/3", R"({"state": "on"})"); });
    // Stopped while the request's write waits on the board.
    EXPECT_TRUE(eventually([&] { return rig.service->board("rack")->writeUnderWay(); }));
    start = std::chrono::steady_clock::now();
    rig.service->stop();
    EXPECT_LT(since(start), 5s);
    // The thread uses the local port variable and has to end before the test does.
    stalled.join();
}

// Text that is not UTF-8, from a program file, a file name or a request,
// never reaches a JSON answer as it is: each is refused or escaped, and the
// service goes on serving.
TEST(HttpInput, TextThatIsNotUtf8IsRefusedOrEscapedAndTheServiceServesOn)
{
    HttpRig rig;
    rig.addBoard("rack");
    // This file has a proper name and a bad byte inside, so it is listed and is refused when it is
    // run. The next file is the reverse: good content under a name that is not UTF-8.
    rig.dir.write("programs/latin.yaml", std::string(kBlinkProgram) + "      - {inst: caf\xE9, state: 1}\n");
    rig.dir.write("programs/r\xE9gie.yaml", kBlinkProgram);
    rig.dir.write("programs/blink.yaml", kBlinkProgram);
    rig.startRackAndAbsent();
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    const int port = rig.port();

    const Answer run = request(port, "POST", "/api/v1/programs/latin/run");
    // The refusal quotes something from the file, yet the answer must still be valid JSON, which
    // the next line shows by parsing it.
    EXPECT_EQ(run.status, 400) << run.body;
    EXPECT_NE(run.json().value("error", ""), "") << run.body;
    EXPECT_NE(run.json().value("error", "").find("not UTF-8"), std::string::npos) << run.body;
    // The refusal stays with the program as its state after the request is over.
    EXPECT_EQ(request(port, "GET", "/api/v1/programs/latin").json()["state"], "refused");

    // Listed twice, so that the count of log lines below can show that the second listing adds
    // none.
    for (int i = 0; i < 2; ++i) {
        const Answer list = request(port, "GET", "/api/v1/programs");
        EXPECT_EQ(list.status, 200) << list.body;
        const Json names = list.json()["programs"];
        // Three files were written and two are offered. The one with the bad name is left out of
        // the list and is named in the log.
        ASSERT_EQ(names.size(), 2u) << list.body;
        EXPECT_EQ(names[0]["name"], "blink");
        EXPECT_EQ(names[1]["name"], "latin");
    }
    EXPECT_EQ(rig.logs.count("is not offered: its name is not UTF-8"), 1u) << "said once, not at every listing";
    // The log spells the byte as the four characters \xE9, so the file can be recognised and the
    // log stays plain text.
    EXPECT_TRUE(rig.logs.contains("'r\\xE9gie.yaml'"));

    // %E9 decodes to the same lone byte, so the name in the request is not UTF-8 either.
    const std::pair<const char*, int> paths[] = {
        {"/api/v1/programs/r%E9gie", 404},
        {"/api/v1/boards/r%E9ck", 404},
    };
    for (const auto& [path, status] : paths) {
        const Answer answer = request(port, "GET", path);
        EXPECT_EQ(answer.status, status) << path;
        EXPECT_TRUE(answer.json().is_object()) << answer.body;
    }
    for (const char* path : {"/api/v1/programs/r%E9gie/run", "/api/v1/boards/rack/relays/caf%E9"}) {
        // "/api/v1/" has 8 characters, so path[8] is the first letter after it: p for programs,
        // which takes a POST, and b for boards, which takes a PUT.
        const Answer answer = request(port, path[8] == 'p' ? "POST" : "PUT", path, R"({"state": "on"})");
        EXPECT_EQ(answer.status, 404) << path << " " << answer.body;
        // These errors repeat the name that was asked for, with the byte escaped as in the log.
        EXPECT_NE(answer.json().value("error", "").find("\\xE9"), std::string::npos) << answer.body;
    }

    // The web page opens a stream at once: it starts with every program.
    EventStream stream(port);
    // latin is in the snapshot although its run was refused, since its name can be shown.
    EXPECT_TRUE(eventually([&] { return stream.last("program", "blink") && stream.last("program", "latin"); }));
    EXPECT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/pump", R"({"state": "on"})").status, 200);
}

// A body is all of its bytes and no deeper than a command: a mask nested
// 30,000 levels deep (which a recursive walk of the document takes far
// more than the service's thread stack for), a valid mask followed by a
// NUL and garbage, or by anything else, are refused with the reason, and
// switch nothing; the service serves on, at the stack size it sets.
TEST(HttpInput, DeepOrTrailedBodiesAre400AtTheServicesStackAndSwitchNothing)
{
    HttpRig rig;
    sim::SimBoard& board = rig.addBoard("rack");
    rig.startRackAndAbsent();
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer makes no thread on a stack under 1 MiB
    // Confirms that the small stack is in force, since the deep bodies below would prove little on
    // a larger one.
    EXPECT_EQ(svc::platform::threadStack(), svc::ServiceOptions::kThreadStack);
#endif
    // The write at connect is already in this count, so the check after the refusals compares with
    // it and not with 0.
    const std::size_t bytesBefore = board.receivedCount();

    // A full mask with all 16 relays on. If a body that carries it were taken in spite of its
    // tail, the board would plainly change.
    std::string all16 = "[";
    for (int i = 0; i < 16; ++i) all16 += i == 0 ? "1" : ", 1";
    all16 += "]";
    // The brackets balance, so the text is well-formed JSON and is refused for its depth alone.
    const std::string deep = std::string(30000, '[') + std::string(30000, ']');
    struct Case {
        std::string path;
        std::string body;
        const char* why;
    };
    // The lengths are given because a string built from a plain literal would stop at the NUL.
    // "\0garbage" is 1 + 7 = 8 bytes; in the last row 18 counts the object's 15, the NUL, the x
    // and the literal's own terminating NUL.
    const Case cases[] = {
        {"/api/v1/boards/rack/state", "{\"relays\": " + deep + "}", "levels deep"},
        {"/api/v1/boards/rack/relays/pump", "{\"state\": " + deep + "}", "levels deep"},
        {"/api/v1/boards/rack/state", "{\"relays\": " + all16 + "}" + std::string("\0garbage", 8), "NUL"},
        {"/api/v1/boards/rack/state", "{\"relays\": " + all16 + "}" + std::string(1, '\0'), "NUL"},
        {"/api/v1/boards/rack/state", "{\"relays\": " + all16 + "} garbage", "more after the value"},
        {"/api/v1/boards/rack/relays/pump", std::string("{\"state\": \"on\"}\0x", 18), "NUL"},
    };
    for (const auto& c : cases) {
        // The first 60 characters are enough to tell the rows apart; the deep ones are over 60,000
        // long.
        SCOPED_TRACE(c.body.substr(0, 60));
        const Answer answer = request(rig.port(), "PUT", c.path, c.body);
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_NE(answer.json().value("error", "").find(c.why), std::string::npos) << answer.body;
    }
    // Compares the bytes on the wire, so a write that left the relays as they were would be
    // noticed too.
    EXPECT_EQ(board.receivedCount(), bytesBefore) << "nothing was written to the board";
    // The same mask that was refused with a tail is accepted here with a newline behind it:
    // whitespace after the value is no tail.
    const Answer after = request(rig.port(), "PUT", "/api/v1/boards/rack/state", "{\"relays\": " + all16 + "}\n");
    EXPECT_EQ(after.status, 200) << after.body;
    EXPECT_TRUE(eventually([&] { return board.relays() == std::vector<int>(16, 1); }));
}

// A client that sends refused requests in a flood fills no log: its
// refusals are logged up to a limit, and every one is still answered.
TEST(HttpApi, AFloodOfRefusalsIsLoggedUpToALimit)
{
    HttpRig rig;
    rig.addBoard("rack");
    rig.startRackAndAbsent();
    // Each path is different, so the limit cannot come from dropping repeated lines. It has to
    // count the client's refusals.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(request(rig.port(), "GET", "/api/v1/boards/nosuch" + std::to_string(i)).status, 404);
    // Half of the 40 are logged, and each of them was answered with its 404.
    EXPECT_EQ(rig.logs.count("http: refused GET /api/v1/boards/nosuch"), 20u);
    EXPECT_EQ(request(rig.port(), "GET", "/api/v1/boards/rack").status, 200);
    // A malformed head is refused under its sender's address and budget:
    // the flood above does not hide it.
    RawConnection garbage(rig.port(), "127.0.0.7");
    ASSERT_TRUE(garbage.send("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"));
    const auto answer = garbage.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    // Waited for, since the log line may be written after the answer has been read.
    EXPECT_TRUE(eventually([&] { return rig.logs.contains("from 127.0.0.7: 400 more than one Host header"); }));
}

// MQTT and HTTP are two views of one state.
TEST(HttpAndMqtt, ASwitchByEitherShowsOnBoth)
{
    // This rig, unlike HttpRig, has a broker of its own; the text adds HTTP to its config.
    Rig rig("http: {port: 0}\n");
    auto& board = rig.addBoard("rack");
    rig.start(rig.rackBench());
    Client mqtt(rig.broker.port());
    mqtt.subscribe(rig.topic("rack/#"));
    // Commands are sent once the status says online, as the board would not carry them out before.
    ASSERT_TRUE(mqtt.waitFor(rig.topic("rack/status"), "online"));
    const int port = rig.service->httpPort();
    ASSERT_GT(port, 0);

    EventStream stream(port);
    // The snapshot has arrived, so the change that follows has to reach the stream as an event of
    // its own.
    ASSERT_TRUE(eventually([&] { return stream.last("board", "rack").has_value(); }));
    mqtt.publish(rig.topic("rack/pump/set"), "ON");
    EXPECT_TRUE(eventually([&] {
        // Fetched once for each round, so that the test for a value and the look into it concern
        // the same event.
        const auto rack = stream.last("board", "rack");
        return rack && (*rack)["relays"][0]["state"] == "on";
    })) << "a switch over MQTT reaches the event stream";

    const Answer answer = request(port, "PUT", "/api/v1/boards/rack/relays/4", R"({"state": "on"})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    // The relay was switched by number, and its topic carries that number.
    EXPECT_TRUE(mqtt.waitFor(rig.topic("rack/4/state"), "ON")) << "a switch over HTTP reaches MQTT";
    EXPECT_EQ(board.relays()[3], 1);
    // The other direction: the relay that was switched over MQTT, read over HTTP.
    EXPECT_EQ(request(port, "GET", "/api/v1/boards/rack").json()["relays"][0]["state"], "on");
}

// A write the board does not take: 503, and the board goes offline as it
// does for MQTT commands. (An HID module that left fails its next write.)
TEST(HttpApi, AFailedWriteIs503AndTheBoardGoesOffline)
{
    HttpRig rig;
    const std::string state = rig.dir.file("modules.yaml");
    // The simulated USB modules live in a file: one with serial HTTP1, two relays and no states
    // given. The file and the variable that points to it must exist before the service starts and
    // looks for its board.
    ASSERT_TRUE(quillon::sim::writeHidState(state, {{"HTTP1", 2, {}}}));
    ::setenv("USB_RELAY_SIM", state.c_str(), 1);
    // This kind of board is found by its serial number, so no device path is given.
    rig.start("boards:\n  - {name: lamp, type: cedar, serial: HTTP1}\n");
    ASSERT_TRUE(eventually([&] { return rig.service->board("lamp")->online(); }));
    EXPECT_EQ(request(rig.port(), "PUT", "/api/v1/boards/lamp/relays/2", R"({"state": "on"})").status, 200);
    // An empty list takes the module away while the service still counts it as online, so the next
    // write is the one that finds out.
    ASSERT_TRUE(quillon::sim::writeHidState(state, {}));
    const Answer answer = request(rig.port(), "PUT", "/api/v1/boards/lamp/relays/1", R"({"state": "on"})");
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_NE(answer.json()["error"].get<std::string>().find("did not take the write"), std::string::npos);
    // Asked once, right after the 503: the failed write itself has to have set the board offline.
    EXPECT_EQ(request(rig.port(), "GET", "/api/v1/boards/lamp").json()["status"], "offline");
    // The service goes first, so its threads no longer run when the environment they may read is
    // changed.
    rig.service.reset();
    ::unsetenv("USB_RELAY_SIM");
}

// An ALDER-BOARD found started by something that kept no record answers
// no query: it waits, offline with its reason, until it was powered off and
// on and the operator reinitialises it.
TEST(HttpApi, ABoardThatNeedsAPowerCycleIsReinitialisedOnRequest)
{
    HttpRig rig;
    auto& board = rig.publishBoard(rig.dir.path(), "alder", sim::BoardKind::Alder, 4);
    {
        // Plays the other program: it opens the same device and starts the board, then closes it
        // at the end of the block and leaves the service nothing to learn that from.
        Serialrelay other(0, ALDERBOARD, board.devicePath(), 0);
        ASSERT_EQ(other.openCom(), 1);
        ASSERT_EQ(other.initBoard(), 1);
    }
    // Drops what the other program sent, so the bytes compared further down are those of the
    // service.
    board.clearReceived();
    rig.start("boards:\n  - {name: door, type: alder, device: " + rig.dir.file("alder") + "}\n");
    // The board does not come online here, so the test waits for the flag that asks for the
    // operator.
    ASSERT_TRUE(eventually([&] { return rig.service->board("door")->view().needsReinitialise; }));
    Json doc = request(rig.port(), "GET", "/api/v1/boards/door").json();
    EXPECT_EQ(doc["status"], "offline");
    EXPECT_EQ(doc["needs_reinitialise"], true);
    // The reason has to tell the operator what to do, not just that the board is offline.
    EXPECT_NE(doc["reason"].get<std::string>().find("power cycle"), std::string::npos) << doc.dump();
    EXPECT_EQ(request(rig.port(), "POST", "/api/v1/boards/nosuch/reinit").status, 404);

    // The simulated board is as after switching its supply off and on, which the request below
    // takes for granted: the service cannot check it and says so in its answer.
    board.powerCycle();
    const Answer answer = request(rig.port(), "POST", "/api/v1/boards/door/reinit");
    // 202, since the board comes online some time after the answer.
    EXPECT_EQ(answer.status, 202) << answer.body;
    EXPECT_NE(answer.body.find("must have been powered off and on"), std::string::npos) << answer.body;
    ASSERT_TRUE(eventually([&] { return rig.service->board("door")->online(); }));
    // The whole list is compared, so a byte too many fails as well as one missing. The last one is
    // the state byte for four relays that are off.
    EXPECT_EQ(board.receivedBytes(), (std::vector<std::uint8_t>{0x50, 0x50, 0x51, 0xFF,
                                                                boardprotocol::alderStateByte({0, 0, 0, 0}, 4)}));
    doc = request(rig.port(), "GET", "/api/v1/boards/door").json();
    EXPECT_EQ(doc["status"], "online");
    EXPECT_FALSE(doc.contains("reason"));

    // Now started and online: a second reinitialise would query it, which
    // switches its relays. Refused, and nothing sent.
    board.clearReceived();
    const Answer again = request(rig.port(), "POST", "/api/v1/boards/door/reinit");
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_NE(again.body.find("is online"), std::string::npos) << again.body;
    // A byte that should not come can only be ruled out by giving it time to arrive, so the test
    // pauses before it looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(board.receivedBytes().empty());
    // The refused request must not have taken the board offline either.
    EXPECT_TRUE(rig.service->board("door")->online());
}

// Under `keep` an HID module is read, not switched: the service shows what it
// holds, confirmed, since the module said so.
TEST(HttpApi, AnHidModuleUnderKeepShowsWhatItHolds)
{
    HttpRig rig;
    // Replaces the config made by HttpRig's constructor, to add power_on; it has to happen before
    // start.
    rig.readConfig("broker: off\nhost: rig\npower_on: keep\nhttp: {port: 0}");
    const std::string state = rig.dir.file("modules.yaml");
    // The relays alternate, so neither "all off" nor "all on" could pass for a state that was
    // read.
    ASSERT_TRUE(quillon::sim::writeHidState(state, {{"KEEP1", 4, {1, 0, 1, 0}}}));
    ::setenv("USB_RELAY_SIM", state.c_str(), 1);
    rig.start("boards:\n  - {name: lamp, type: cedar, serial: KEEP1}\n");
    ASSERT_TRUE(eventually([&] { return rig.service->board("lamp")->online(); }));
    const Json doc = request(rig.port(), "GET", "/api/v1/boards/lamp").json();
    // Confirmed means that the states come from the board and not from what the service last
    // wrote.
    EXPECT_EQ(doc["confirmed"], true);
    EXPECT_EQ(doc["relays"][0]["state"], "on");
    EXPECT_EQ(doc["relays"][1]["state"], "off");
    EXPECT_EQ(doc["relays"][2]["state"], "on");
    // Reads the module's own file again: the connect must have left the relays as they were.
    EXPECT_EQ(quillon::sim::readHidState(state).at(0).state, (std::vector<int>{1, 0, 1, 0})) << "switched at connect";
    rig.service.reset();
    ::unsetenv("USB_RELAY_SIM");
}

}  // namespace

namespace {

// "rack": fwd and rev interlocked with a 200 ms hand-over, heat limited to
// one second.
std::string ruledRack(const ServiceRig& rig)
{
    // The names go to relays 1, 2 and 3 in order, so fwd is bit 0, rev bit 1 and heat bit 2 in the
    // states the tests compare. The device is the link that addBoard("rack") makes.
    return "boards:\n  - {name: rack, type: dogwood, device: " + rig.dir.file("rack") +
           ", relay-names: [fwd, rev, heat], interlocks: [[fwd, rev]], interlock-delay: 200ms, "
           "max-on: {heat: 1s}}\n";
}

// The states a DOGWOOD-BOARD took, one per three-byte frame: relay r is
// bit r-1 of the two data bytes.
std::vector<std::pair<std::chrono::steady_clock::time_point, int>> dogwoodStates(const sim::SimBoard& board)
{
    std::vector<std::pair<std::chrono::steady_clock::time_point, int>> states;
    const auto bytes = board.received();
    // Steps from frame to frame, so the record has to begin at a frame's start; the tests clear it
    // while the board is idle. A frame whose three bytes are not all there yet is left out.
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3)
        states.emplace_back(bytes[i].at, bytes[i + 1].byte | bytes[i + 2].byte << 8);
    return states;
}

}  // namespace

// Goes through the rules one by one over HTTP: a switch inside a group becomes a hand-over, a
// command that breaks a rule is refused with the rule's text, and a relay with a limit goes off by
// itself with a reason that stays until the next command.
TEST(HttpRules, InterlocksAndLimitsAnswerForThemselves)
{
    HttpRig rig;
    auto& board = rig.addBoard("rack");
    // Its single mask turns fwd and rev on together, which the interlock forbids, so the program
    // must be refused before its first instruction runs.
    rig.dir.write("programs/both.yaml", R"(
config:
  - {board: rack, relaynumber: 16, timebase: ms, loop: false}
program:
  - board: rack
    instructions:
      - {inst: mask, commandarray: [1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]}
)");
    rig.start(ruledRack(rig));
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    const int port = rig.port();
    EventStream stream(port);
    // Removes the write made at connect, so that the first state below is that of the first
    // command.
    board.clearReceived();

    ASSERT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/fwd", R"({"state": "on"})").status, 200);
    // One request that takes two writes, rev's group being held by fwd. The answer comes after the
    // second one, so the states can be read without waiting.
    Answer answer = request(port, "PUT", "/api/v1/boards/rack/relays/rev", R"({"state": "on"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["relays"][0]["state"], "off");
    EXPECT_EQ(answer.json()["relays"][1]["state"], "on");
    const auto states = dogwoodStates(board);
    // The wire shows fwd on, both off, rev on: 0b01, 0b00, 0b10.
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0].second, 0b01);
    EXPECT_EQ(states[1].second, 0b00) << "fwd goes off in a write of its own";
    EXPECT_EQ(states[2].second, 0b10);
    // The interlock delay, measured between the two writes as the board received them.
    EXPECT_GE(states[2].first - states[1].first, 200ms);

    const struct {
        const char* path;
        const char* body;
        const char* error;
    } refused[] = {
        {"/api/v1/boards/rack/state", R"({"relays": {"fwd": "ON", "rev": "ON"}})",
         "board rack: interlock group [fwd, rev]: fwd and rev cannot be on together"},
        {"/api/v1/boards/rack/state", R"({"relays": [1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]})",
         "board rack: interlock group [fwd, rev]: fwd and rev cannot be on together"},
        {"/api/v1/boards/rack/relays/heat", R"({"pulse_ms": 1500})",
         "board rack: a pulse of 1500ms is longer than the on-time limit of heat (1s)"},
    };
    // Masks by name and by position meet the same rule, and a pulse of 1.5 s is refused because
    // heat may stay on for 1 s. The status is 409: the request is well formed, but the rules
    // forbid it.
    for (const auto& r : refused) {
        answer = request(port, "PUT", r.path, r.body);
        EXPECT_EQ(answer.status, 409) << r.body;
        EXPECT_NE(answer.body.find(r.error), std::string::npos) << answer.body;
    }
    answer = request(port, "POST", "/api/v1/programs/both/run");
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_NE(answer.body.find("instruction 1: interlock group [fwd, rev]"), std::string::npos) << answer.body;
    // A refused program must not leave the board held, or the commands below would meet 409.
    EXPECT_FALSE(rig.service->board("rack")->busy());
    // Still the three states from the hand-over, so the refusals were decided without a write.
    EXPECT_EQ(dogwoodStates(board).size(), 3u) << "nothing refused reached the board";

    // heat on: a second later Quillon switches it off and says why.
    ASSERT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/heat", R"({"state": "on"})").status, 200);
    // Both conditions in one event: the relay is off and the reason is there.
    ASSERT_TRUE(eventually([&] {
        const auto rack = stream.last("board", "rack");
        return rack && (*rack)["relays"][2]["state"] == "off" && rack->contains("reason");
    }));
    const std::string reason = "heat reached its on-time limit (1s) and was switched off";
    EXPECT_EQ((*stream.last("board", "rack"))["reason"], reason);
    EXPECT_EQ(request(port, "GET", "/api/v1/boards/rack").json()["reason"], reason);
    EXPECT_TRUE(rig.logs.contains("board rack: " + reason));
    EXPECT_EQ(board.relays()[2], 0);
    EXPECT_EQ(board.relays()[1], 1) << "rev has no limit";
    // Relay 5 has nothing to do with heat, so any accepted command on the board clears the reason.
    ASSERT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/5", R"({"state": "on"})").status, 200);
    EXPECT_FALSE(request(port, "GET", "/api/v1/boards/rack").json().contains("reason")) << "a command clears it";
}

// A cycle runs in the service: off, its off time, on, whatever becomes of
// the client that asked; shown while pending; cancelled by a cancel or by a
// relay of its group switched on since; and its on hands its group over
// break before make. Judged from the board's wire.
TEST(HttpRules, ACycleCompletesWithoutItsClientAndKeepsTheRules)
{
    HttpRig rig;
    auto& board = rig.addBoard("rack");
    rig.start(ruledRack(rig));
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    const int port = rig.port();
    EventStream stream(port);
    board.clearReceived();
    ASSERT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/fwd", R"({"state": "on"})").status, 200);
    // The states written after the first `from` ones. The bound keeps an index beyond the end from
    // making an invalid range.
    const auto since = [&](std::size_t from) {
        auto all = dogwoodStates(board);
        return std::vector<std::pair<std::chrono::steady_clock::time_point, int>>(
            all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
    };
    // Relay 5 has no rules: a cycle of it ending tells that an earlier one's time has passed.
    const auto cycleOfFiveEnded = [&](std::size_t from) {
        // Its 400 ms are longer than the 300 ms of the cycles it is used to check, so once relay 5
        // is on again the earlier cycle's moment has passed.
        const std::string body = R"({"cycle_ms": 400})";
        EXPECT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/5", body).status, 200);
        return eventually([&] {
            const auto states = since(from);
            // Bit 4 is relay 5, and the newest state is the one that counts.
            return !states.empty() && (states.back().second & 0b10000) != 0;
        });
    };

    // The client sends the cycle and is gone once the relay is off.
    std::size_t mark = dogwoodStates(board).size();
    {
        // A raw connection can be closed without reading an answer, which is how the client is
        // made to vanish in the middle of the cycle.
        RawConnection client(port);
        ASSERT_TRUE(client.connected());
        const std::string body = R"({"cycle_ms": 400})";
        ASSERT_TRUE(client.send("PUT /api/v1/boards/rack/relays/fwd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
        // The first new state is the write that turns fwd off. Leaving the block after it closes
        // the connection while the off time still runs.
        ASSERT_TRUE(eventually([&] { return !since(mark).empty(); }));
    }
    // Two writes make the whole cycle, off and on, and the second comes with no client connected.
    ASSERT_TRUE(eventually([&] { return since(mark).size() == 2; }));
    auto states = since(mark);
    EXPECT_EQ(states[0].second, 0b00);
    EXPECT_EQ(states[1].second, 0b01) << "on again by itself";
    // The off time has to be kept in full; it may last longer but not less.
    EXPECT_GE(states[1].first - states[0].first, 400ms);
    bool shownPending = false;
    // Looks through the events received so far, since the cycle is over by now and the newest
    // event no longer shows it as pending.
    for (const auto& [kind, doc] : stream.events())
        if (kind == "board" && doc["relays"][0]["state"] == "off" && doc["relays"][0].contains("cycle_on_in_ms"))
            shownPending = true;
    EXPECT_TRUE(shownPending) << "the event stream shows the cycle while it is pending";

    // Pending in the answer and the board's state; a cancel leaves it off.
    Answer answer = request(port, "PUT", "/api/v1/boards/rack/relays/fwd", R"({"cycle_ms": 300})");
    // Answered during the off time, unlike a command that waits for its last write: the relay is
    // off and the answer tells how long until it is on.
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["relays"][0]["state"], "off");
    EXPECT_GT(answer.json()["relays"][0].value("cycle_on_in_ms", 0), 0) << answer.body;
    answer = request(port, "PUT", "/api/v1/boards/rack/relays/fwd", R"({"cancel": true})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_FALSE(answer.json()["relays"][0].contains("cycle_on_in_ms")) << answer.body;
    // Taken after the cancel, so a later write that turned fwd on would fall into the range
    // checked.
    mark = dogwoodStates(board).size();
    ASSERT_TRUE(cycleOfFiveEnded(mark));
    // Relay 5's writes are in the list too, so the states are masked to the two relays of the
    // group.
    for (const auto& [at, state] : since(mark)) EXPECT_EQ(state & 0b11, 0) << "fwd stays off";

    // rev switched on during fwd's off time holds the group: fwd's cycle ends.
    ASSERT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/fwd", R"({"cycle_ms": 300})").status, 200);
    // The newer command wins: fwd's pending "on" would otherwise turn rev off again a moment
    // later.
    ASSERT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/rev", R"({"state": "on"})").status, 200);
    mark = dogwoodStates(board).size();
    ASSERT_TRUE(cycleOfFiveEnded(mark));
    for (const auto& [at, state] : since(mark)) EXPECT_EQ(state & 0b11, 0b10) << "rev stays on, fwd off";

    // rev on before the cycle: fwd's on hands the group over, break before make.
    mark = dogwoodStates(board).size();
    ASSERT_EQ(request(port, "PUT", "/api/v1/boards/rack/relays/fwd", R"({"cycle_ms": 300})").status, 200);
    // Waits for the end state, fwd on and rev off. Frames that come before it are judged below.
    ASSERT_TRUE(eventually([&] { return !since(mark).empty() && (since(mark).back().second & 0b11) == 0b01; }));
    states = since(mark);
    // At least the write that begins the cycle, the one that turns rev off and the one that turns
    // fwd on.
    ASSERT_GE(states.size(), 3u);
    // The state just before the last one has both relays off, so they are never on together, not
    // even within one write.
    EXPECT_EQ(states[states.size() - 2].second & 0b11, 0b00) << "rev off in a write of its own";
    EXPECT_GE(states.back().first - states[states.size() - 2].first, 200ms);
    // The cycle's own off time, counted from its first write; the hand-over's delay is checked
    // separately above.
    EXPECT_GE(states.back().first - states.front().first, 300ms);
}

// A program holding the board keeps the limits itself, and the board's view
// says why a relay went off while the program still runs.
TEST(HttpRules, ALimitHoldsWhileAProgramRuns)
{
    HttpRig rig;
    auto& board = rig.addBoard("rack");
    // heat is relay 3. The program turns it on and then pauses for 4 s, four times its limit,
    // without an instruction that would turn it off.
    rig.dir.write("programs/hold.yaml", R"(
config:
  - {board: rack, relaynumber: 16, timebase: ms, loop: false}
program:
  - board: rack
    instructions:
      - {inst: k3, state: 1}
      - {inst: time, delay: 4000}
)");
    rig.start(ruledRack(rig));
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    const int port = rig.port();
    EventStream stream(port);
    ASSERT_EQ(request(port, "POST", "/api/v1/programs/hold/run").status, 202);
    ASSERT_TRUE(eventually([&] { return board.relays()[2] == 1; }));
    // Taken when the polling first saw the relay on, which is a little after it went on. The lower
    // bound below is therefore 800 ms and not the full second.
    const auto on = std::chrono::steady_clock::now();
    // 3 s is shorter than the program's pause, so the limit must have turned the relay off and not
    // the program's end.
    ASSERT_TRUE(eventually([&] { return board.relays()[2] == 0; }, 3s)) << "off within the program's pause";
    EXPECT_GE(std::chrono::steady_clock::now() - on, 800ms);
    EXPECT_TRUE(eventually([&] {
        const auto rack = stream.last("board", "rack");
        // Wants the program's name, the relay off and the reason in the same event, which shows
        // that the limit did not end the program.
        return rack && (*rack)["program"] == "hold" && (*rack)["relays"][2]["state"] == "off" &&
               rack->value("reason", "") == "heat reached its on-time limit (1s) and was switched off";
    }));
    // Ends the pause early, so the test need not sit out the program's 4 s.
    ASSERT_EQ(request(port, "POST", "/api/v1/programs/hold/stop").status, 200);
}
