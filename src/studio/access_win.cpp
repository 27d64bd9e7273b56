// Accessible objects for the layer's windows: the system's standard client object does
// the geometry, focus and navigation; ours adds the name, role, state and default action
// the window itself cannot tell (a painted button, a label of a stock edit).
#include "studio/ui_win.hpp"

#include <commctrl.h>
#include <initguid.h>
#include <oleacc.h>

#include <memory>

namespace vantor::studio::ui {

namespace {

// Together with accessProc this id identifies the subclass, so SetWindowSubclass and
// RemoveWindowSubclass must be given the same pair.
constexpr UINT_PTR accessSubclassId = 0x56414343;  // "VACC"
// The subclass's data is found again through a window property (the import libraries
// lack GetWindowSubclass).
const wchar_t* const accessProp = L"Vantor_Access";
// Registered messages lie in 0xC000–0xFFFF, clear of the WM_USER range that controls use for
// themselves. Registration returns 0 on failure, and 0 is WM_NULL, which is why accessProc also
// tests the value itself before acting on it.
const UINT defaultActionMessage = RegisterWindowMessageW(L"Vantor_AccessibleDefaultAction");

// One per window, owned by the subclass: accessOf creates it and accessProc deletes it at
// WM_NCDESTROY. Both members are shared because an accessible object held by a client can outlive
// the window and this struct.
struct accessData {
    std::shared_ptr<accessibleInfo> info = std::make_shared<accessibleInfo>();
    // Cleared when the window goes: objects a client still holds then stop calling into
    // the widget (its callbacks may point at a widget that is gone).
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// IsWindowEnabled reports just the window's own flag, so a button on a disabled panel would still
// look usable; the walk therefore checks the parents too. It ends at the first window without
// WS_CHILD, whose own flag is not consulted.
bool enabledUnderParents(HWND hwnd) {
    for (HWND h = hwnd; h && (GetWindowLongPtrW(h, GWL_STYLE) & WS_CHILD); h = GetParent(h))
        if (!IsWindowEnabled(h)) return false;
    return true;
}

// What a stock control is, for systems whose standard object only knows a plain client
// area (Wine's): the role by class and style, and a check box's checked state.
std::wstring classOf(HWND hwnd) {
    // Zero-filled, so a failed GetClassNameW gives an empty name, which matches none of the
    // classes in stockRole.
    wchar_t cls[64] = {};
    GetClassNameW(hwnd, cls, 64);
    return cls;
}

// Returns 0 when the class is not recognised, which get_accRole takes as no opinion. The
// comparison ignores case because window class names do.
long stockRole(HWND hwnd) {
    const std::wstring cls = classOf(hwnd);
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
    if (_wcsicmp(cls.c_str(), L"Edit") == 0) return ROLE_SYSTEM_TEXT;
    if (_wcsicmp(cls.c_str(), L"ComboBox") == 0) return ROLE_SYSTEM_COMBOBOX;
    if (_wcsicmp(cls.c_str(), WC_LISTVIEWW) == 0) return ROLE_SYSTEM_LIST;
    if (_wcsicmp(cls.c_str(), L"Button") == 0) {
        // The button type is a number in the low bits, not a set of flags, so it is masked out and
        // compared whole. A style of 0x00010003 (WS_TABSTOP plus BS_AUTOCHECKBOX) gives 3 and so a
        // check button.
        switch (style & BS_TYPEMASK) {
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case BS_3STATE:
        case BS_AUTO3STATE: return ROLE_SYSTEM_CHECKBUTTON;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON: return ROLE_SYSTEM_RADIOBUTTON;
        default: return ROLE_SYSTEM_PUSHBUTTON;
        }
    }
    return 0;
}

// Allocated with an explicit length from the UTF-16 form. Ownership passes to the client through
// the out parameter, and the client frees it with SysFreeString.
BSTR bstr(const std::string& s) {
    const std::wstring w = toUtf16(s);
    return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// The type is checked before lVal is read, since VARIANT is a union. Other child ids belong to the
// standard object.
bool self(const VARIANT& child) { return child.vt == VT_I4 && child.lVal == CHILDID_SELF; }

// COM interfaces have no virtual destructor; the object deletes itself in Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class layerAccessible final : public IAccessible {
public:
    // Takes over the caller's reference to standard without an AddRef; standard may be null. The
    // object starts with one reference, held by whoever created it.
    layerAccessible(HWND hwnd, IAccessible* standard, std::shared_ptr<const accessibleInfo> info, std::shared_ptr<bool> alive)
        : hwnd_(hwnd), std_(standard), info_(std::move(info)), alive_(std::move(alive)) {}
    ~layerAccessible() {
        if (std_) std_->Release();
    }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        // IAccessible derives from IDispatch and that from IUnknown, so the same pointer serves
        // all three ids.
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IAccessible) {
            *out = static_cast<IAccessible*>(this);
            // The pointer handed out counts as a reference of its own, which the client must
            // release.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because refs_ no longer exists after delete this.
        const LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    // IDispatch: the standard object's, where it has one.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        // With no standard object the answer is success with zero type infos, in line with the
        // E_NOTIMPL of the other three IDispatch methods.
        if (std_) return std_->GetTypeInfoCount(n);
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT i, LCID l, ITypeInfo** t) override {
        return std_ ? std_->GetTypeInfo(i, l, t) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID r, LPOLESTR* n, UINT c, LCID l, DISPID* d) override {
        return std_ ? std_->GetIDsOfNames(r, n, c, l, d) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID d, REFIID r, LCID l, WORD f, DISPPARAMS* p, VARIANT* v, EXCEPINFO* e,
                                     UINT* a) override {
        return std_ ? std_->Invoke(d, r, l, f, p, v, e, a) : E_NOTIMPL;
    }

    // IAccessible: our answers for the object itself, the standard object's for the rest.
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* out) override {
        if (!out) return E_POINTER;
        // An empty name means none was set, and the question goes to the standard object.
        if (self(child) && !info_->name.empty()) {
            *out = bstr(info_->name);
            return S_OK;
        }
        return std_ ? std_->get_accName(child, out) : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* out) override {
        if (!out) return E_POINTER;
        if (!self(child)) return std_ ? std_->get_accRole(child, out) : E_INVALIDARG;
        // The role is settled in order: the one set by the program, the standard object's, the one
        // guessed from the window class, and at last a plain client area.
        long role = info_->role;
        if (!role && std_) {
            VARIANT r;
            VariantInit(&r);
            if (SUCCEEDED(std_->get_accRole(child, &r)) && r.vt == VT_I4) role = r.lVal;
        }
        // A plain client role counts as unknown here, even when it was set explicitly, so a stock
        // button whose standard object says "client" still becomes a push button. The window is
        // queried only while alive, since a destroyed window's handle may be reused for another.
        if ((!role || role == ROLE_SYSTEM_CLIENT) && *alive_) role = stockRole(hwnd_) ? stockRole(hwnd_) : role;
        VariantInit(out);
        out->vt = VT_I4;
        out->lVal = role ? role : ROLE_SYSTEM_CLIENT;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* out) override {
        if (!out) return E_POINTER;
        if (!self(child)) return std_ ? std_->get_accState(child, out) : E_INVALIDARG;
        // Starts from the standard object's bits, and the steps below only add to them. If that
        // call fails, the state is built from the window alone.
        LONG state = 0;
        if (std_) {
            VARIANT s;
            VariantInit(&s);
            if (SUCCEEDED(std_->get_accState(child, &s)) && s.vt == VT_I4) state = s.lVal;
        }
        if (*alive_) {
            if (!enabledUnderParents(hwnd_)) state |= STATE_SYSTEM_UNAVAILABLE;
            if (!IsWindowVisible(hwnd_)) state |= STATE_SYSTEM_INVISIBLE;
            if (GetWindowLongPtrW(hwnd_, GWL_STYLE) & WS_TABSTOP) state |= STATE_SYSTEM_FOCUSABLE;
            // GetFocus sees just the calling thread's message queue, so this bit is added when the
            // call runs on the thread that holds the focus.
            if (GetFocus() == hwnd_) state |= STATE_SYSTEM_FOCUSED;
            const long role = stockRole(hwnd_);
            // BM_GETCHECK has its meaning for buttons alone, so the role is tested before it is
            // sent. An indeterminate three-state box returns BST_INDETERMINATE and is not reported
            // as checked.
            if ((role == ROLE_SYSTEM_CHECKBUTTON || role == ROLE_SYSTEM_RADIOBUTTON) &&
                SendMessageW(hwnd_, BM_GETCHECK, 0, 0) == BST_CHECKED)
                state |= STATE_SYSTEM_CHECKED;
        }
        // Having the callback means the item can be selected; its result says whether it is. The
        // alive test comes first because the callback may reach into the widget.
        if (info_->selected && *alive_) {
            state |= STATE_SYSTEM_SELECTABLE;
            if (info_->selected()) state |= STATE_SYSTEM_SELECTED;
        }
        VariantInit(out);
        out->vt = VT_I4;
        out->lVal = state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* out) override {
        if (!out) return E_POINTER;
        // This is just the action's description; what runs is doDefault, and the two are set
        // independently.
        if (self(child) && !info_->defaultAction.empty()) {
            *out = bstr(info_->defaultAction);
            return S_OK;
        }
        return std_ ? std_->get_accDefaultAction(child, out) : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override {
        if (self(child) && info_->doDefault) {
            // Refused here so the client learns of it; accessProc checks again, because the window
            // can be disabled between posting and delivery.
            if (!*alive_ || !enabledUnderParents(hwnd_)) return E_FAIL;
            // Posted, as the system's buttons do: a click that opens a modal box must not
            // hold the caller until the box closes.
            PostMessageW(hwnd_, defaultActionMessage, 0, 0);
            return S_OK;
        }
        return std_ ? std_->accDoDefaultAction(child) : DISP_E_MEMBERNOTFOUND;
    }

    // The calls from here on are mostly forwarded unchanged. Without a standard object, optional
    // properties answer S_FALSE, meaning nothing to report, while geometry, navigation and
    // selection changes answer E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** out) override { return std_ ? std_->get_accParent(out) : S_FALSE; }
    HRESULT STDMETHODCALLTYPE get_accChildCount(LONG* out) override {
        if (std_) return std_->get_accChildCount(out);
        if (out) *out = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** out) override {
        return std_ ? std_->get_accChild(child, out) : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* out) override {
        return std_ ? std_->get_accValue(child, out) : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* out) override {
        return std_ ? std_->get_accDescription(child, out) : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* out) override {
        return std_ ? std_->get_accHelp(child, out) : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT child, LONG* topic) override {
        return std_ ? std_->get_accHelpTopic(file, child, topic) : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* out) override {
        return std_ ? std_->get_accKeyboardShortcut(child, out) : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* out) override { return std_ ? std_->get_accFocus(out) : S_FALSE; }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* out) override {
        return std_ ? std_->get_accSelection(out) : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE accSelect(long flags, VARIANT child) override {
        return std_ ? std_->accSelect(flags, child) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE accLocation(long* x, long* y, long* w, long* h, VARIANT child) override {
        return std_ ? std_->accLocation(x, y, w, h, child) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE accNavigate(long dir, VARIANT start, VARIANT* out) override {
        return std_ ? std_->accNavigate(dir, start, out) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE accHitTest(long x, long y, VARIANT* out) override {
        return std_ ? std_->accHitTest(x, y, out) : E_NOTIMPL;
    }
    // Clients cannot rename the object; names change through update, which also notifies
    // listeners.
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT child, BSTR v) override {
        return std_ ? std_->put_accValue(child, v) : E_NOTIMPL;
    }

private:
    LONG refs_ = 1;
    HWND hwnd_;
    IAccessible* std_;
    // A const snapshot: update swaps in a new description and leaves this one as it was.
    std::shared_ptr<const accessibleInfo> info_;
    std::shared_ptr<bool> alive_;
};
#pragma GCC diagnostic pop

// Runs ahead of the window's own procedure; ref is the accessData given to SetWindowSubclass.
LRESULT CALLBACK accessProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
    auto* data = reinterpret_cast<accessData*>(ref);
    // Object ids are negative 32-bit numbers: OBJID_CLIENT is 0xFFFFFFFC. On 64-bit systems lp may
    // carry it sign-extended or zero-extended, so the low 32 bits are compared.
    if (msg == WM_GETOBJECT && static_cast<LONG>(lp) == static_cast<LONG>(OBJID_CLIENT)) {
        IAccessible* standard = nullptr;
        // Failure is not fatal: layerAccessible accepts null and answers from its own description
        // and the window.
        if (FAILED(CreateStdAccessibleObject(hwnd, OBJID_CLIENT, IID_IAccessible, reinterpret_cast<void**>(&standard))))
            standard = nullptr;
        auto* acc = new layerAccessible(hwnd, standard, data->info, data->alive);
        // This takes a reference of its own for the client, so the creator's is dropped
        // afterwards. Releasing first would bring the count to zero and delete the object before
        // it was handed over.
        const LRESULT r = LresultFromObject(IID_IAccessible, wp, acc);
        acc->Release();
        return r;
    }
    if (msg == defaultActionMessage && defaultActionMessage) {
        // A copy: the action may replace the description.
        if (auto action = data->info->doDefault; action && enabledUnderParents(hwnd)) action();
        return 0;
    }
    // The last message a window receives, so data can be freed here. The flag is cleared first for
    // objects still held by clients; after the delete, data must not be touched, while the message
    // itself still goes down the subclass chain.
    if (msg == WM_NCDESTROY) {
        *data->alive = false;
        RemoveWindowSubclass(hwnd, accessProc, accessSubclassId);
        RemovePropW(hwnd, accessProp);
        delete data;
    }
    return DefSubclassProc(hwnd, msg, wp, lp);
}

// Finds the window's data or creates it and installs the subclass on first use. Returns null when
// subclassing fails, so callers must check.
accessData* accessOf(HWND hwnd) {
    if (auto* data = static_cast<accessData*>(GetPropW(hwnd, accessProp))) return data;
    auto* data = new accessData;
    // Without the subclass accessProc will not see WM_NCDESTROY, so the data has to be freed here.
    if (!SetWindowSubclass(hwnd, accessProc, accessSubclassId, reinterpret_cast<DWORD_PTR>(data))) {
        delete data;
        return nullptr;
    }
    SetPropW(hwnd, accessProp, data);
    return data;
}

// Objects already handed out keep the description they were made with; a change makes a
// new one and tells listeners.
void update(HWND hwnd, const std::function<void(accessibleInfo&)>& change) {
    // A setting made before the window exists is dropped, not kept for later.
    if (!hwnd) return;
    accessData* data = accessOf(hwnd);
    if (!data) return;
    auto next = std::make_shared<accessibleInfo>(*data->info);
    const std::string before = next->name;
    change(*next);
    data->info = std::move(next);
    // Sent after the swap, so a listener that asks at once reads the new name. Setting the same
    // name again, or changing just the role or action, raises no event.
    if (data->info->name != before) NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, hwnd, OBJID_CLIENT, CHILDID_SELF);
}

}  // namespace

void setAccessibleName(HWND hwnd, const std::string& name) {
    update(hwnd, [&](accessibleInfo& i) { i.name = name; });
}

// Replaces the whole description, callbacks included, so a name or role set earlier is lost unless
// info carries it.
void setAccessibleInfo(HWND hwnd, accessibleInfo info) {
    update(hwnd, [&](accessibleInfo& i) { i = std::move(info); });
}

void Widget::setAccessible(const std::string& name, int role) {
    if (!hwnd) return;
    // The window text is set along with the accessible name, so the two agree after this call;
    // setAccessibleName changes the accessible name alone.
    SetWindowTextW(hwnd, toUtf16(name).c_str());
    update(hwnd, [&](accessibleInfo& i) {
        i.name = name;
        // A role of 0 keeps the role set before.
        if (role) i.role = role;
    });
}

void Widget::setAccessibleName(const std::string& name) { ui::setAccessibleName(hwnd, name); }

// Sets the wording alone. While doDefault is empty, performing the action is still left to the
// standard object.
void Widget::setDefaultAction(const std::string& action) {
    update(hwnd, [&](accessibleInfo& i) { i.defaultAction = action; });
}

}  // namespace vantor::studio::ui
