// DrawingCanva: the schematic picture of a relay board on the Manual page.
// One outlined box per relay, split by a line and labelled K1..K16, in one or
// two columns centred in the panel. The box positions come from
// quillon::boardBoxes (boardgeometry.h), the same function that orders the
// Manual page's controls, so picture and controls cannot disagree.
#pragma once

#include <wx/graphics.h>
#include <wx/panel.h>

#include "relayboard.h"

class DrawingCanva : public wxPanel {
public:
    DrawingCanva(int relaynumber, relayboard board, wxWindow* parent, wxWindowID id,
                 const wxPoint& pos, const wxSize& size);
    ~DrawingCanva() override;

    int getstep();
    int getrelaylenght();
    int getrelaywidth();

    void OnPaint(wxPaintEvent& event);
    void DrawRelay(wxPoint pos, wxSize size, wxString id, wxGraphicsContext* gc);
    void DrawBoard(int relaynumber, int gclenght, int gcwidth, wxGraphicsContext* gc);

private:
    int canvatype;
    int lenght = 0;
    int width = 0;
    int step;
    int relaylenght;
    int relaywidth;
    relayboard board;

    friend class GuiTestAccess;
};
