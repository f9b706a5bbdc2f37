#include "drawingcanva.h"

#include <wx/dcbuffer.h>

#include <memory>

#include "boardgeometry.h"

DrawingCanva::DrawingCanva(int relaynumber, relayboard board_, wxWindow* parent, wxWindowID id,
                           const wxPoint& pos, const wxSize& size)
    : wxPanel(parent, id, pos, size, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      canvatype(relaynumber),
      step(quillon::kRelayStep),
      relaylenght(quillon::kRelayLength),
      relaywidth(quillon::kRelayWidth),
      board(board_)
{
    // wxAutoBufferedPaintDC requires this style. It also stops wx from erasing the panel before
    // each paint, which would flicker.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetBackgroundColour(wxColour(100, 100, 100, 255));
    Bind(wxEVT_PAINT, &DrawingCanva::OnPaint, this);
}

DrawingCanva::~DrawingCanva() = default;

int DrawingCanva::getstep() { return step; }
int DrawingCanva::getrelaylenght() { return relaylenght; }
int DrawingCanva::getrelaywidth() { return relaywidth; }

void DrawingCanva::OnPaint(wxPaintEvent&)
{
    GetClientSize(&lenght, &width);
    wxAutoBufferedPaintDC dc(this);
    // The picture is drawn on white, whatever the panel's own colour.
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
    // Counts without a drawing (0 in particular) give no boxes.
    if (gc) {
        // The geometry works in device-independent pixels and DrawRelay scales
        // each box back, exactly as the Manual page sizes its controls, so the
        // boxes and the buttons on them stay together at any display scale.
        const wxSize dip = ToDIP(wxSize(lenght, width));
        DrawBoard(canvatype, dip.GetWidth(), dip.GetHeight(), gc.get());
    }
}

void DrawingCanva::DrawBoard(int relaynumber, int gclenght, int gcwidth, wxGraphicsContext* gc)
{
    for (const quillon::RelayBox& box : quillon::boardBoxes(relaynumber, board, gclenght, gcwidth))
        DrawRelay(wxPoint(box.x, box.y), wxSize(relaylenght, relaywidth), wxString::FromUTF8(box.label), gc);
}

void DrawingCanva::DrawRelay(wxPoint pos, wxSize size, wxString id, wxGraphicsContext* gc)
{
    const wxPoint origin = FromDIP(pos);
    const wxSize extent = FromDIP(size);
    const double x = origin.x;
    const double y = origin.y;
    const double w = extent.GetWidth();
    const double h = extent.GetHeight();

    gc->SetPen(wxPen(wxColour(0, 0, 0, 255), 3, wxPENSTYLE_SOLID));
    wxGraphicsPath frame = gc->CreatePath();
    frame.AddRectangle(x, y, w, h);
    gc->StrokePath(frame);

    const double strip = FromDIP(30);
    const wxPoint2DDouble line[2] = {{x + strip, y}, {x + strip, y + h}};
    gc->DrawLines(2, line, wxODDEVEN_RULE);

    gc->SetFont(wxFont(12, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false,
                       wxEmptyString, wxFONTENCODING_DEFAULT),
                *wxBLACK);
    // The dividing line is 30 in from the left edge, so a three-character label starts 3 to its
    // right and other labels 10, before display scaling.
    const double indent = id.length() == 3 ? FromDIP(33) : FromDIP(40);
    gc->DrawText(id, x + indent, y + h / 2);
}
