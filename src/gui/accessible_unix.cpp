// GTK: the accessible name is ATK's, and the tab stops GTK's. wx builds no
// accessibility layer of its own here, and the toolkit's headers are not
// needed for three calls: they are looked up in the toolkit wx has loaded.
#include <dlfcn.h>

#include "accessible.h"

namespace quillon::gui {
namespace {
template <typename F>
F* lookUp(const char* name)
{
    return reinterpret_cast<F*>(dlsym(RTLD_DEFAULT, name));
}

void* atkObject(wxWindow* w)
{
    static auto* accessible = lookUp<void*(void*)>("gtk_widget_get_accessible");
    return w && accessible && w->GetHandle() ? accessible(w->GetHandle()) : nullptr;
}
}  // namespace

void SetAccessibleName(wxWindow* w, const wxString& name)
{
    static auto* setName = lookUp<void(void*, const char*)>("atk_object_set_name");
    if (void* object = atkObject(w); object && setName)
        setName(object, name.utf8_str());
}

wxString AccessibleName(wxWindow* w)
{
    static auto* getName = lookUp<const char*(void*)>("atk_object_get_name");
    void* object = atkObject(w);
    const char* name = object && getName ? getName(object) : nullptr;
    return name ? wxString::FromUTF8(name) : wxString();
}

void SingleTabStop(wxComboBox* box)
{
    // The text keeps the stop (wx knows it as the box's focus, and the
    // arrow keys and Alt+Down work there); the arrow beside it, somewhere
    // among the box's own parts, gives its up.
    static auto* child = lookUp<void*(void*)>("gtk_bin_get_child");
    if (!box || !box->GetHandle() || !child)
        return;
    struct Walk {
        static void visit(void* widget, void* data)
        {
            using Callback = void(void*, void*);
            static auto* forAll = lookUp<void(void*, Callback*, void*)>("gtk_container_forall");
            static auto* containerType = lookUp<unsigned long()>("gtk_container_get_type");
            static auto* isA = lookUp<int(void*, unsigned long)>("g_type_check_instance_is_a");
            static auto* setCanFocus = lookUp<void(void*, int)>("gtk_widget_set_can_focus");
            const Walk* walk = static_cast<Walk*>(data);
            if (!forAll || !containerType || !isA || !setCanFocus || widget == walk->entry)
                return;
            if (widget != walk->box)
                setCanFocus(widget, 0);
            if (isA(widget, containerType()))
                forAll(widget, &Walk::visit, data);
        }
        void* box;
        void* entry;
    } walk{box->GetHandle(), child(box->GetHandle())};
    Walk::visit(walk.box, &walk);
}

}  // namespace quillon::gui
