// Windows: a button's accessible name is its window text unless wx's
// accessibility layer is built in; one choice box is one tab stop already.
#include "accessible.h"

#if wxUSE_ACCESSIBILITY
#include <wx/access.h>
#endif

namespace quillon::gui {
namespace {
#if wxUSE_ACCESSIBILITY
class NamedAccessible : public wxWindowAccessible {
public:
    NamedAccessible(wxWindow* w, const wxString& n) : wxWindowAccessible(w), name(n) {}
    wxAccStatus GetName(int childId, wxString* out) override
    {
        if (childId != wxACC_SELF)
            return wxWindowAccessible::GetName(childId, out);
        *out = name;
        return wxACC_OK;
    }
    const wxString name;
};
#endif
}  // namespace

void SetAccessibleName(wxWindow* w, const wxString& name)
{
#if wxUSE_ACCESSIBILITY
    if (w)
        w->SetAccessible(new NamedAccessible(w, name));
#else
    (void)w;
    (void)name;
#endif
}

wxString AccessibleName(wxWindow* w)
{
#if wxUSE_ACCESSIBILITY
    if (auto* named = w ? dynamic_cast<NamedAccessible*>(w->GetAccessible()) : nullptr)
        return named->name;
#else
    (void)w;
#endif
    return {};
}

void SingleTabStop(wxComboBox*) {}

}  // namespace quillon::gui
