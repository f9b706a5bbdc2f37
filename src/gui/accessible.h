// What screen readers and keyboard users meet beyond what wx sets: a
// control's accessible name where its label alone says too little (eight
// buttons all labelled "Toggle"), and a choice box that is one tab stop.
#pragma once

#include <wx/combobox.h>
#include <wx/string.h>
#include <wx/window.h>

namespace quillon::gui {

// The name assistive tools read for `w`; its label stays as it is.
void SetAccessibleName(wxWindow* w, const wxString& name);
// The name set, as the accessibility layer has it ("" when it cannot tell).
wxString AccessibleName(wxWindow* w);
// GTK gives a choice box two tab stops (its text and its arrow): only the
// text keeps one.
void SingleTabStop(wxComboBox* box);

}  // namespace quillon::gui
