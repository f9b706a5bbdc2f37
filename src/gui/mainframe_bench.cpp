// The main window's File menu: benches. Open bench connects each board of a
// bench file as "Add" would; Save bench writes the connected boards.
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/utils.h>

#include <filesystem>
#include <set>

#include "bench.h"
#include "boardtypes.h"
#include "connect.h"
#include "controlpanel.h"
#include "guisupport.h"
#include "mainframe.h"
#include "serialrelay.h"

namespace {

wxString JoinLines(const std::vector<std::string>& lines)
{
    wxString text;
    for (const auto& line : lines)
        text += "\n" + wxString::FromUTF8(line);
    return text;
}

// Where the file dialogs start: the default bench's directory when it
// exists. Save makes it first (saving there would), so that a first save
// lands where the tools look for the bench rather than in the working
// directory.
wxString DefaultBenchDir(bool make)
{
    const std::string path = quillon::defaultBenchPath();
    if (path.empty())
        return wxString();
    std::error_code error;
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    if (make)
        std::filesystem::create_directories(dir, error);
    return std::filesystem::is_directory(dir, error) ? wxString::FromUTF8(dir.string()) : wxString();
}

wxString Boards(std::size_t n)
{
    return wxString::Format(n == 1 ? "%zu board" : "%zu boards", n);
}

}  // namespace

void MainFrame::CreateMenus()
{
    auto* file = new wxMenu;
    file->Append(wxID_OPEN, "&Open bench...\tCtrl+O", "Connect the boards of a bench file");
    file->Append(wxID_SAVE, "&Save bench...\tCtrl+S", "Write the connected boards to a bench file");
    file->AppendSeparator();
    file->Append(wxID_EXIT, "&Quit\tCtrl+Q");
    auto* help = new wxMenu;
    help->Append(wxID_ABOUT, "&About");
    auto* bar = new wxMenuBar;
    bar->Append(file, "&File");
    bar->Append(help, "&Help");
    SetMenuBar(bar);
}

void MainFrame::OnOpenBench(wxCommandEvent&)
{
    wxFileDialog dialog(this, "Open bench", DefaultBenchDir(false), "bench.yaml", "YAML files (*.yaml;*.yml)|*.yaml;*.yml",
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() == wxID_OK)
        OpenBench(dialog.GetPath().utf8_string());
}

void MainFrame::OnSaveBench(wxCommandEvent&)
{
    wxFileDialog dialog(this, "Save bench", DefaultBenchDir(true), "bench.yaml", "YAML files (*.yaml;*.yml)|*.yaml;*.yml",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() == wxID_OK)
        SaveBench(dialog.GetPath().utf8_string());
}

void MainFrame::OnQuit(wxCommandEvent&)
{
    Close();
}

void MainFrame::OpenBench(const std::string& path)
{
    const quillon::BenchLoad loaded = quillon::loadBench(path);
    if (!loaded.bench) {
        // A file with a fault connects nothing.
        quillon::gui::ShowError("The bench file was not opened:" + JoinLines(loaded.errors));
        return;
    }
    // A fresh discovery, as the operator would refresh before adding.
    GetDevices();
    std::vector<std::string> failures;
    {
        wxBusyCursor busy;  // each handshake may take a few seconds
        for (const quillon::BenchBoard& b : loaded.bench->boards)
            if (std::string why = ConnectBenchBoard(b); !why.empty())
                failures.push_back(b.name + ": " + why);
    }
    const std::size_t all = loaded.bench->boards.size();
    SetStatusText("Opened bench " + wxString::FromUTF8(path) + ": " +
                  (failures.empty() ? Boards(all) + " connected"
                                    : wxString::Format("%zu of ", all - failures.size()) + Boards(all) + " connected"));
    if (!failures.empty())
        quillon::gui::ShowError("These boards of the bench did not connect:" + JoinLines(failures));
}

std::string MainFrame::ConnectBenchBoard(const quillon::BenchBoard& b)
{
    if (IsBenchBoardConnected(b.name))
        return "already connected";
    quillon::BenchConnection connection = ConnectBench(b);
    if (!connection) {
        // One line of the message that lists every board that failed (the
        // single-board boxes of "Add" say too little here).
        quillon::ConnectContext context;
        context.reinitialise = "add it again";
        return quillon::describeConnectError(connection, b, context);
    }
    ListBoard(std::move(connection.connection), quillon::gui::ShownText(connection.device), b);
    return {};
}

void MainFrame::SaveBench(const std::string& path)
{
    quillon::Bench bench;
    std::set<std::string> names;
    for (long row = 0; row < relaylist->GetItemCount(); ++row) {
        const int n = RowBoard(row);
        const auto it = benchboards.find(n);
        if (!Board(n) || it == benchboards.end())
            continue;
        quillon::BenchBoard b = it->second;
        // Boards added by hand are named after their number; a bench board
        // may already carry that name.
        for (int k = 2; names.count(b.name) != 0; ++k)
            b.name = it->second.name + "-" + std::to_string(k);
        names.insert(b.name);
        bench.boards.push_back(std::move(b));
    }
    const std::string error = quillon::saveBench(bench, path);
    if (!error.empty()) {
        SetStatusText(wxString());
        quillon::gui::ShowError("The bench file was not saved:\n" + wxString::FromUTF8(error));
        return;
    }
    SetStatusText("Saved " + Boards(bench.boards.size()) + " to " + wxString::FromUTF8(path));
}

bool MainFrame::IsBenchBoardConnected(const std::string& name)
{
    for (const auto& [n, b] : benchboards)
        if (b.name == name && Board(n))
            return true;
    return false;
}
