// Programmer page: load a relay program, map its board programs to connected
// boards, start and stop it, and watch the run.
//
// Threads. Every handler here runs on the GUI thread. The program workers run
// in the ProgramSession; all they know of this page is a RunWatch: the
// session's RunProgress, and a PageLink that posts one redraw to the panel at
// a time. The link is cut before the page or the panel goes away, so no
// worker ever reaches a destroyed window (programmerrun.h).
#include "controlpanel.h"

#include <wx/activityindicator.h>
#include <wx/filedlg.h>
#include <wx/sizer.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "boardtypes.h"
#include "guisupport.h"
#include "interpreter.h"
#include "programmerrun.h"
#include "programsession.h"
#include "runprogress.h"
#include "serialrelay.h"

using quillon::gui::ShowError;

namespace {

// The run-state lines are redrawn at most once per this interval, however
// fast the workers go.
constexpr int kRedrawIntervalMs = 100;

const char* const kAlreadyRunning = "The program is running: press Stop before starting it again";
const char* const kStillEnding =
    "The stopped program is still finishing a board write: press Start again in a moment";

wxString TypeName(relayboard type)
{
    const std::string_view name = quillon::screenName(type);
    return wxString::FromUTF8(name.data(), name.size());
}

// Program files and their messages are UTF-8; a text that is not still shows.
wxString ToWx(const std::string& text)
{
    wxString s = wxString::FromUTF8(text);
    if (s.empty() && !text.empty())
        s = wxString(text.c_str(), wxConvISO8859_1);
    return s;
}

std::string Describe(const quillon::ProgramProgress& line)
{
    using quillon::ProgramState;
    std::string text = line.id + " on board " + std::to_string(line.board) + ": ";
    switch (line.state) {
    case ProgramState::Ended:
        return text + "ended";
    case ProgramState::Stopped:
        return text + "stopped";
    case ProgramState::Running:
        break;
    }
    text += "running";
    if (line.length > 0) {
        // Where the worker is now: the instruction after the last one done.
        if (line.loop)
            text += ", pass " + std::to_string(line.passes() + 1);
        text += ", instruction " + std::to_string(line.position() + 1) + " of " + std::to_string(line.length);
    }
    return text;
}

// The program list's columns show their titles and typical values, and the
// list is kept wide enough to show all four (GTK otherwise leaves "loop"
// out of sight and "Timebase" cut to "Ti").
void FitProgramColumns(wxListCtrl* list)
{
    const char* const typical[] = {"A", "16", "ms", "False"};
    int sum = 0;
    for (int col = 0; col < list->GetColumnCount() && col < 4; ++col)
        sum += quillon::gui::FitColumn(list, col, typical[col]);
    list->SetMinSize(wxSize(sum + list->FromDIP(8), list->GetMinSize().y));
}

}  // namespace

void ProgrammerRunDeleter::operator()(ProgrammerRun* run) const
{
    delete run;
}

void ControlPanel::CreateProgrammerlayout()
{
    programmerpanel = NewPage();
}

void ControlPanel::CreateProgrammerControls()
{
    if (!programmerpanel)
        return;
    wxPanel* page = programmerpanel;
    const wxSize buttonsize(80, 25);

    m_filePathCtrl = new wxTextCtrl(page, wxID_ANY, "", wxDefaultPosition, wxSize(300, 25), 0,
                                    wxDefaultValidator, "filepath");
    browseButton = new wxButton(page, browseButtonID, "Browse...", wxDefaultPosition, buttonsize);
    auto* topSizer = new wxBoxSizer(wxHORIZONTAL);
    topSizer->Add(m_filePathCtrl, 1, wxEXPAND | wxALL, 5);
    topSizer->Add(browseButton, 0, wxALL, 5);

    loadButton = new wxButton(page, loadButtonID, "Load", wxDefaultPosition, buttonsize);
    addButton = new wxButton(page, addButtonID, "Add", wxDefaultPosition, buttonsize);
    clearButton = new wxButton(page, clearButtonID, "Clear", wxDefaultPosition, buttonsize);
    blankButton = new wxButton(page, blankButtonID, "Free", wxDefaultPosition, buttonsize);

    auto* title1 = new wxStaticText(page, wxID_ANY, "Program Board ID");
    auto* title2 = new wxStaticText(page, wxID_ANY, "Hardware Board");
    auto* title3 = new wxStaticText(page, wxID_ANY, "  ");
    // GTK's dark default text is hard to read on the page's grey.
    title1->SetForegroundColour(*wxWHITE);
    title2->SetForegroundColour(*wxWHITE);

    // Turns while a program file loads.
    auto* spinner = new wxActivityIndicator(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "loading");
    spinner->Hide();

    auto* buttonSizer = new wxBoxSizer(wxHORIZONTAL);
    buttonSizer->Add(loadButton, 0, wxALL, 5);
    buttonSizer->Add(spinner, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    buttonSizer->AddStretchSpacer(1);
    buttonSizer->Add(blankButton, 0, wxALL, 5);
    buttonSizer->Add(addButton, 0, wxALL, 5);
    buttonSizer->Add(clearButton, 0, wxALL, 5);

    // Named so that tests and accessibility tools can tell the lists apart.
    m_listCtrl1 = new wxListCtrl(page, wxID_ANY, wxDefaultPosition, wxSize(200, 150), wxLC_REPORT,
                                 wxDefaultValidator, "programs");
    m_listCtrl2 = new wxListCtrl(page, wxID_ANY, wxDefaultPosition, wxSize(200, 150), wxLC_REPORT,
                                 wxDefaultValidator, "hardware");
    m_listCtrl3 = new wxListCtrl(page, wxID_ANY, wxDefaultPosition, wxSize(30, 150),
                                 wxLC_REPORT | wxLC_SINGLE_SEL, wxDefaultValidator, "arrows");
    m_listCtrl1->AppendColumn("Name", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    m_listCtrl1->AppendColumn("Relaynumber", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    m_listCtrl1->AppendColumn("Timebase", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    m_listCtrl1->AppendColumn("loop", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER);
    m_listCtrl2->AppendColumn(_("id"), wxLIST_FORMAT_LEFT, 30);
    m_listCtrl2->AppendColumn(_("port"), wxLIST_FORMAT_LEFT, 50);
    m_listCtrl2->AppendColumn(_("type"), wxLIST_FORMAT_LEFT, 100);
    m_listCtrl2->AppendColumn(_("relay number"), wxLIST_FORMAT_LEFT, 100);
    m_listCtrl2->AppendColumn(_("baudrate"), wxLIST_FORMAT_LEFT, 100);
    m_listCtrl3->AppendColumn("->", wxLIST_FORMAT_CENTRE, 25);
    FitProgramColumns(m_listCtrl1);
    // Every column shows its title and a typical value; the port column
    // keeps its designed 50, since the board's number tells boards apart.
    quillon::gui::FitColumn(m_listCtrl2, 0, "Free", 30);
    quillon::gui::FitColumn(m_listCtrl2, 2, "DOGWOOD-BOARD");
    quillon::gui::FitColumn(m_listCtrl2, 3, "16");
    quillon::gui::FitColumn(m_listCtrl2, 4, "9600");

    auto* leftListSizer = new wxBoxSizer(wxVERTICAL);
    leftListSizer->Add(title1, 0, wxALL, 5);
    leftListSizer->Add(m_listCtrl1, 1, wxEXPAND | wxALL, 5);
    auto* midListSizer = new wxBoxSizer(wxVERTICAL);
    midListSizer->Add(title3, 0, wxALL, 5);
    midListSizer->Add(m_listCtrl3, 1, wxTOP | wxBOTTOM, 5);
    auto* rightListSizer = new wxBoxSizer(wxVERTICAL);
    rightListSizer->Add(title2, 0, wxALL, 5);
    rightListSizer->Add(m_listCtrl2, 1, wxEXPAND | wxALL, 5);

    auto* listSizer = new wxBoxSizer(wxHORIZONTAL);
    listSizer->Add(leftListSizer, 1, wxEXPAND | wxLEFT | wxTOP | wxBOTTOM, 5);
    listSizer->Add(midListSizer, 0, wxEXPAND | wxTOP | wxBOTTOM, 5);
    listSizer->Add(rightListSizer, 1, wxEXPAND | wxRIGHT | wxTOP | wxBOTTOM, 5);

    // The run's state, one line per board program that runs on a board.
    auto* runstate = new wxStaticText(page, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, "runstate");
    runstate->SetForegroundColour(*wxWHITE);

    startButton = new wxButton(page, startButtonID, "Start", wxDefaultPosition, buttonsize);
    stopButton = new wxButton(page, stopButtonID, "Stop", wxDefaultPosition, buttonsize);
    auto* buttonSizer2 = new wxBoxSizer(wxHORIZONTAL);
    buttonSizer2->Add(startButton, 1, wxEXPAND | wxALL, 5);
    buttonSizer2->Add(stopButton, 1, wxEXPAND | wxALL, 5);

    auto* mainSizer = new wxBoxSizer(wxVERTICAL);
    mainSizer->Add(topSizer, 0, wxEXPAND, 0);
    mainSizer->Add(buttonSizer, 0, wxEXPAND | wxALL, 5);
    mainSizer->Add(listSizer, 4, wxEXPAND, 0);
    mainSizer->Add(runstate, 0, wxEXPAND | wxALL, 5);
    mainSizer->Add(buttonSizer2, 1, wxEXPAND | wxALL, 5);
    page->SetSizer(mainSizer, true);

    if (!programmerrun)
        programmerrun.reset(new ProgrammerRun);
    programmerrun->statetext = runstate;
    programmerrun->statepage = page;
    programmerrun->spinner = spinner;
    // What the page showed of the last run, until the next one.
    if (!lastrun.empty())
        runstate->SetLabel(ToWx("Last run:\n" + lastrun));
    Layout();
}

void ControlPanel::CleanAfterProgrammer()
{
    const std::shared_ptr<RunWatch> watch = programmerrun ? programmerrun->watch : nullptr;
    bool running = false;
    if (watch)
        for (const quillon::ProgramProgress& line : watch->progress->programs())
            running = running || line.state == quillon::ProgramState::Running;
    if (watch)
        lastrun = RunText(true);
    const bool stopping = running && threadstarted && program;
    if (threadstarted && program)
        program->stop();
    // The designed stop, said: the page that showed the program is gone.
    if (stopping)
        Say("The program was stopped because the page changed");
    // The session is not destroyed here: its workers may still be
    // finishing an instruction. It is reclaimed once none of them runs.
    program = nullptr;
    filePath.clear();
    if (programmerrun) {
        programmerrun->ForgetLoad();
        programmerrun->ReapLoaders(false);
        programmerrun->Unwatch();
        programmerrun->spinner = nullptr;
        programmerrun->statetext = nullptr;
        programmerrun->statepage = nullptr;
        programmerrun->Reclaim(nullptr);
    }
}

std::size_t ControlPanel::HeldPrograms() const
{
    return programmerrun ? programmerrun->loaded.size() : 0;
}

bool ControlPanel::ProgramLoading() const
{
    return programmerrun && programmerrun->load;
}

bool ControlPanel::BoardInRunningProgram(int id) const
{
    return programmerrun && programmerrun->watch && programmerrun->watch->progress->runsOn(id);
}

void ControlPanel::UnmapBoard(Serialrelay* board)
{
    bool mapped = false;
    for (std::size_t k = 0; k < programmerboards.size(); ++k) {
        if (!board || programmerboards[k] != board)
            continue;
        programmerboards[k] = nullptr;
        mapped = true;
        const long row = static_cast<long>(k);
        if (m_listCtrl2 && row < m_listCtrl2->GetItemCount()) {
            m_listCtrl2->SetItem(row, 0, "Free");
            for (int col = 1; col < m_listCtrl2->GetColumnCount(); ++col)
                m_listCtrl2->SetItem(row, col, "");
        }
    }
    // Start binds every mapped row again; a program bound by an earlier
    // Start would otherwise keep the removed board.
    if (mapped && program)
        program->unbindAll();
}

void ControlPanel::ShowLoading(bool loading)
{
    for (wxWindow* w : std::initializer_list<wxWindow*>{m_filePathCtrl, browseButton, loadButton, addButton,
                                                        clearButton, blankButton, startButton, stopButton})
        if (w)
            w->Enable(!loading);
    wxActivityIndicator* spinner = programmerrun ? programmerrun->spinner : nullptr;
    if (spinner) {
        spinner->Show(loading);
        if (loading)
            spinner->Start();
        else
            spinner->Stop();
        if (programmerpanel)
            programmerpanel->Layout();
    }
}

void ControlPanel::OnbrowseButton(wxCommandEvent&)
{
    if (ProgramLoading())
        return;
    wxFileDialog dialog(this, _("Open file"), "", "", "YAML files (*.yaml;*.yml)|*.yaml;*.yml",
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_CANCEL && m_filePathCtrl)
        m_filePathCtrl->SetValue(dialog.GetPath());
}

void ControlPanel::OnloadButton(wxCommandEvent&)
{
    if (!m_filePathCtrl || !m_listCtrl1 || !m_listCtrl2 || !m_listCtrl3 || ProgramLoading())
        return;
    // File names go through the converter wx itself uses for them; a name it
    // cannot convert loads as an empty path and fails with the usual message.
    // The buffer may point into the string: keep the string alive.
    const wxString value = m_filePathCtrl->GetValue();
    const wxScopedCharBuffer narrow = value.mb_str(*wxConvFileName);
    const std::string text = narrow.data() ? std::string(narrow.data(), narrow.length()) : std::string();

    if (text == filePath && !filePath.empty()) {
        ShowError("File allready loaded");
        return;
    }
    if (threadstarted && program)
        program->stop();

    filePath = text;
    m_listCtrl2->DeleteAllItems();
    m_listCtrl3->DeleteAllItems();
    m_listCtrl1->DeleteAllItems();
    programmerboards.clear();

    if (!programmerrun)
        programmerrun.reset(new ProgrammerRun);
    // The previous run is over for this page: its lines go with its program.
    programmerrun->Unwatch();
    lastrun.clear();
    program = nullptr;
    programmerrun->Reclaim(nullptr);
    programmerrun->ReapLoaders(false);
    ShowRunState();

    // Reading and checking a large file takes seconds: on a thread of its
    // own, so the window stays live; the page's buttons wait for it.
    auto job = std::make_shared<LoadJob>();
    programmerrun->load = job;
    ShowLoading(true);
    bool* started = &threadstarted;
    std::thread loader([this, job, path = filePath, started] {
        auto loaded = std::make_unique<Interpreter>(path, started);
        {
            std::lock_guard<std::mutex> guard(job->lock);
            job->result = std::move(loaded);
            job->done = true;
        }
        // Runs only while the page still waits for this load.
        job->link->Post([this] { ShowLoaded(); });
    });
    programmerrun->loaders.push_back({std::move(loader), job});
}

void ControlPanel::ShowLoaded()
{
    ProgrammerRun* run = programmerrun.get();
    if (!run || !run->load)
        return;
    std::unique_ptr<Interpreter> loaded;
    {
        std::lock_guard<std::mutex> guard(run->load->lock);
        // A call posted by an earlier load that the page stopped waiting for.
        if (!run->load->done)
            return;
        loaded = std::move(run->load->result);
    }
    run->load.reset();
    run->ReapLoaders(false);
    ShowLoading(false);
    if (!loaded || !m_listCtrl1)
        return;
    run->loaded.push_back(std::make_unique<quillon::ProgramSession>(std::move(loaded)));
    program = run->loaded.back().get();

    if (!program->loadError().empty())
        ShowError(ToWx(program->loadError()));
    if (!program->pairError().empty())
        ShowError(ToWx(program->pairError()));

    for (const boardprogram& bp : program->programs()) {
        const long row = m_listCtrl1->InsertItem(m_listCtrl1->GetItemCount(), ToWx(bp.configuration.id));
        m_listCtrl1->SetItem(row, 1, wxString::Format("%d", static_cast<int>(bp.configuration.relaynumber)));
        m_listCtrl1->SetItem(row, 2, ToWx(bp.configuration.timebase));
        m_listCtrl1->SetItem(row, 3, bp.configuration.loop ? "True" : "False");
    }
    FitProgramColumns(m_listCtrl1);
}

bool ControlPanel::ReadyToMap()
{
    if (ProgramLoading() || !m_listCtrl1 || !m_listCtrl2 || !m_listCtrl3)
        return false;
    if (m_listCtrl1->GetItemCount() == 0) {
        ShowError("Please load a program file before mapping");
        return false;
    }
    return true;
}

void ControlPanel::OnblankButton(wxCommandEvent&)
{
    if (!ReadyToMap())
        return;
    if (m_listCtrl1->GetItemCount() == m_listCtrl2->GetItemCount()) {
        ShowError("All boards mapped");
        return;
    }
    m_listCtrl2->InsertItem(m_listCtrl2->GetItemCount(), "Free");
    // "Free" does not fit the number column's 30 pixels.
    quillon::gui::FitColumn(m_listCtrl2, 0, "Free", 30);
    m_listCtrl3->InsertItem(0, "->");
    programmerboards.push_back(nullptr);
}

void ControlPanel::OnaddButton(wxCommandEvent&)
{
    if (!ReadyToMap())
        return;
    if (openboards.empty()) {
        ShowError("Please connect a board");
        return;
    }
    Serialrelay* board = nullptr;
    if (selecteditem >= 0 && static_cast<std::size_t>(selecteditem) < openboards.size())
        board = openboards[static_cast<std::size_t>(selecteditem)];
    if (m_listCtrl1->GetItemCount() == m_listCtrl2->GetItemCount()) {
        ShowError("All boards mapped");
        return;
    }
    if (!board) {
        ShowError("Please select or connect a board");
        return;
    }
    if (std::find(programmerboards.begin(), programmerboards.end(), board) != programmerboards.end()) {
        ShowError("Already mapped");
        return;
    }
    const long next = m_listCtrl2->GetItemCount();
    if (const int wanted = wxAtoi(m_listCtrl1->GetItemText(next, 1)); wanted != board->getRelayNumber()) {
        // Rows are mapped top-down: say which one, and what it needs.
        const wxString name = m_listCtrl1->GetItemText(next, 0);
        ShowError(wxString::Format("Hardware device not compatible\n\nRow %ld (%s) needs a board of %d relays; "
                                   "board %d has %d.",
                                   next + 1, name.empty() ? wxString("no configuration") : name, wanted,
                                   board->getId(), board->getRelayNumber()));
        return;
    }

    programmerboards.push_back(board);
    const long row = m_listCtrl2->InsertItem(next, wxString::Format("%d", board->getId()));
    m_listCtrl2->SetItem(row, 1, ToWx(board->getPort()));
    m_listCtrl2->SetItem(row, 2, TypeName(board->getType()));
    m_listCtrl2->SetItem(row, 3, wxString::Format("%d", board->getRelayNumber()));
    m_listCtrl2->SetItem(row, 4, wxString::Format("%d", board->getSpeed()));
    // Type names show whole; the board's number tells it apart, so the port
    // column keeps its width rather than push the others out of sight.
    quillon::gui::FitColumn(m_listCtrl2, 2, "DOGWOOD-BOARD");
    m_listCtrl3->InsertItem(0, "->");
}

void ControlPanel::OnclearButton(wxCommandEvent&)
{
    if (ProgramLoading())
        return;
    if (m_listCtrl2)
        m_listCtrl2->DeleteAllItems();
    if (m_listCtrl3)
        m_listCtrl3->DeleteAllItems();
    programmerboards.clear();
    // The workers run on their own copies: a running program goes on.
    if (program)
        program->unbindAll();
}

void ControlPanel::OnstartButton(wxCommandEvent&)
{
    if (ProgramLoading())
        return;
    if (!m_listCtrl2 || m_listCtrl2->GetItemCount() == 0) {
        ShowError("No hardware match defined");
        return;
    }
    if (!program || !programmerrun)
        return;
    // One run at a time: a second run over the first would have two workers
    // on one board, so the operator stops the first one himself.
    if (threadstarted && program->running()) {
        ShowError(kAlreadyRunning);
        return;
    }
    // A stopped run's workers end within one board write; wait for that,
    // briefly, so the new run's workers never share a board with them.
    if (!programmerrun->Settle()) {
        ShowError(kStillEnding);
        return;
    }
    programmerrun->Reclaim(program);

    const std::vector<boardprogram>& programs = program->programs();
    for (std::size_t k = 0; k < programmerboards.size() && k < programs.size(); ++k) {
        if (!program->bind(programs[k].id, programmerboards[k]).empty()) {
            ShowError("Failed to match program with hardware");
            return;
        }
        // Before any write: a program that would switch two relays of one
        // interlock group on is not started.
        const BoardRules* ruled = RulesOf(programmerboards[k]);
        if (const std::string broken = program->setRules(programs[k].id, ruled ? ruled->rules : quillon::RelayRules{});
            !broken.empty()) {
            ShowError(ToWx(broken));
            return;
        }
    }

    // Runs on the worker threads, after the session recorded the event: at
    // most once per redraw it posts a call to the GUI thread. It never
    // touches a window itself.
    auto watch = std::make_shared<RunWatch>();
    program->onInstruction([this, watch](const InstructionEvent&) {
        std::lock_guard<std::mutex> guard(watch->lock);
        if (watch->posted) {
            watch->dirty = true;
            return;
        }
        watch->posted = true;
        watch->link->Post([this] { ShowRunState(); });
    });
    programmerrun->Unwatch();
    if (!program->start().empty()) {
        ShowRunState();
        ShowError(program->failedStep() == quillon::ProgramSession::StartStep::Create ? "Failed to create threads"
                                                                                       : "Failed to start threads");
        return;
    }
    // The lines of this run, one per row mapped to a board.
    watch->progress = program->sharedProgress();
    programmerrun->watch = watch;
    ShowRunState();
}

void ControlPanel::OnstopButton(wxCommandEvent&)
{
    if (ProgramLoading())
        return;
    if (!threadstarted || !program) {
        ShowError("No program to stop");
        return;
    }
    program->stop();
    ShowRunState();
}

std::string ControlPanel::RunText(bool stopping) const
{
    const std::shared_ptr<RunWatch> watch = programmerrun ? programmerrun->watch : nullptr;
    if (!watch)
        return {};
    std::string text;
    for (quillon::ProgramProgress line : watch->progress->programs()) {
        if (!text.empty())
            text += '\n';
        const bool wasRunning = line.state == quillon::ProgramState::Running;
        if (stopping && wasRunning)
            line.state = quillon::ProgramState::Stopped;
        text += Describe(line);
        if (stopping && wasRunning)
            text += " (the page changed)";
        // A program goes on writing to a board that does not answer; its
        // line says so.
        if (PresenceOf(line.board) != Presence::Connected)
            text += "; board " + std::to_string(line.board) + " is gone: its device does not answer";
    }
    if (watch->progress->failures() > 0 && program) {
        const std::string error = program->lastError();
        if (!error.empty())
            text += (text.empty() ? "" : "\n") + std::string("Last error: ") + error;
    }
    return text;
}

void ControlPanel::ShowRunState()
{
    ProgrammerRun* run = programmerrun.get();
    if (!run)
        return;
    const std::shared_ptr<RunWatch> watch = run->watch;
    if (watch) {
        std::lock_guard<std::mutex> guard(watch->lock);
        watch->dirty = false;
    }

    // Only the page that created the text may be drawn on: a page switch
    // clears `statetext` before it destroys the page.
    if (run->statetext && programmerpanel && run->statepage == programmerpanel) {
        const std::string text = RunText(false);
        if (watch)
            lastrun = text;
        const wxString label = ToWx(text);
        if (run->statetext->GetLabel() != label) {
            run->statetext->SetLabel(label);
            programmerpanel->Layout();
        }
    }

    if (!watch)
        return;
    // Cool-down: news that arrives within the interval is drawn once, at
    // its end, and only then may the workers post again.
    std::weak_ptr<RunWatch> weak = watch;
    run->cooldown.done = [this, weak] {
        const std::shared_ptr<RunWatch> w = weak.lock();
        if (!w || !programmerrun || programmerrun->watch != w)
            return;
        bool again = false;
        {
            std::lock_guard<std::mutex> guard(w->lock);
            again = w->dirty;
            if (!again)
                w->posted = false;
        }
        if (again)
            ShowRunState();
    };
    run->cooldown.StartOnce(kRedrawIntervalMs);
}
