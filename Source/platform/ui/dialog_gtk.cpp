// The GTK 3 backend. GTK runs on a thread of its own, started with the first
// dialog and kept until the process exits; every call into GTK is made on
// that thread, and the modal loops of dialogs run on their callers' threads,
// waiting for the events that the GTK thread posts to them. So a dialog may
// be run from any thread, a handler may run long without freezing the other
// windows, and text changes from other threads reach the window at once.
//
// A dialog is a window whose client area places the template's controls at
// their dialog-unit positions, measured from the template's font. The
// window's header bar holds the caption, the close box and, when the dialog
// has window-menu items, a menu button (the window's icon) that lists them.
// Escape and the close box cancel; Enter presses the focused button, which
// at first is the default one.
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ui/application.h"
#include "platform/core/debug_output.h"
#include "platform/ui/dialog_backend.h"
#include "platform/ui/dialog_gtk_module.h"

// Last: the X11 headers define names (None, Status...) that would clash.
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#undef None
#endif

namespace Platform {

namespace {

// ---------------------------------------------------------------------------
// The GTK thread

class GtkThread {
public:
    // The running thread, started on first use; null when GTK cannot start.
    static GtkThread* Get() {
        // The function-local static makes the first caller run Start while other callers wait for
        // it. The outcome is kept for good: after a failed start the null pointer is returned on
        // later calls too, with no second attempt.
        static GtkThread* thread = Start();
        return thread;
    }

    // Start hands the pointer out only after the new thread has written m_id, and nothing writes
    // it later, so reading it from other threads needs no lock.
    bool OnThread() const { return std::this_thread::get_id() == m_id; }

    // Runs a task on the GTK thread and waits for it. Does nothing once the
    // thread has stopped.
    void Run(const std::function<void()>& task) {
        // A task started from a GTK callback runs in place. Queuing it and waiting would block the
        // very loop that has to run it.
        if (OnThread()) {
            task();
            return;
        }
        // The promise and the task are captured by reference, which works because this frame stays
        // alive until finished.wait() has returned. For the same reason callers may capture their
        // own locals by reference and read the results right after Run.
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        if (!Post([&] {
                task();
                done.set_value();
            })) {
            // The task has not run in this case. Callers notice it by a result flag that keeps its
            // initial value, such as shown, known or measured.
            return;
        }
        finished.wait();
    }

    // Queues a task for the GTK thread; false once it has stopped.
    bool Post(std::function<void()> task) {
        // The lock joins the check of m_stopped and the attaching of the source into one step,
        // because StopAtExit sets the flag under the same mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) {
            return false;
        }
        GSource* source = g_idle_source_new();
        // Idle sources start with a low priority, behind redraws and events. The default priority
        // puts tasks on a level with events, and tasks of equal priority run in the order in which
        // they were posted.
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        // The callback data is a heap copy of the function, since the task outlives this call.
        // RunTask deletes it after the single run.
        g_source_set_callback(source, &GtkThread::RunTask,
                              new std::function<void()>(std::move(task)), nullptr);
        g_source_attach(source, g_main_context_default());
        // The main context took its own reference when the source was attached, so the local one
        // can go.
        g_source_unref(source);
        return true;
    }

private:
    static gboolean RunTask(gpointer data) {
        auto* task = static_cast<std::function<void()>*>(data);
        (*task)();
        delete task;
        // Removing the source makes each task run once; a source that stayed would call the
        // deleted function again.
        return G_SOURCE_REMOVE;
    }

    // Creates the thread object, initialises GTK on the new thread and waits for the outcome. The
    // lambda may refer to the local promise because this function does not return before the value
    // has been set, and the thread does not touch the promise afterwards.
    static GtkThread* Start() {
        auto* self = new GtkThread();
        std::promise<bool> started;
        std::future<bool> result = started.get_future();
        self->m_thread = std::thread([self, &started] {
            // Written before the promise is fulfilled, so that whoever receives the object sees a
            // valid id.
            self->m_id = std::this_thread::get_id();
            // GTK derives the class of its windows from the program name, so the name has to be
            // there before gtk_init_check. A name that the program has already set is kept.
            if (g_get_prgname() == nullptr) {
                std::string name = ProgramBaseName();
                g_set_prgname(name.empty() ? "qgx" : name.c_str());
            }
            // The checking variant returns FALSE when no display can be opened, where gtk_init
            // would end the process.
            bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
            // Reported before gtk_main, which returns only when the loop is quit. Tasks posted
            // between this point and the start of the loop wait in the default main context.
            started.set_value(ok);
            if (ok) {
                gtk_main();
            }
        });
        // On failure the thread function runs to its end, so the join returns soon. It must come
        // before the delete, because destroying a joinable std::thread terminates the process.
        if (!result.get()) {
            self->m_thread.join();
            delete self;
            return nullptr;
        }
        std::atexit(&GtkThread::StopAtExit);
        return self;
    }

    // Ends the GTK thread before the process's own destructors run.
    static void StopAtExit() {
        GtkThread* self = Get();
        // When exit is called on the GTK thread itself, a join would make the thread wait for
        // itself, so the loop is left alone.
        if (self == nullptr || self->OnThread()) {
            return;
        }
        // Posted before m_stopped is set, since Post refuses tasks from then on and the quit
        // request would be lost.
        self->Post([] { gtk_main_quit(); });
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            // From here on Post returns false and Run does nothing, so late callers, such as
            // destructors of windows, do not wait for a loop that has ended.
            self->m_stopped = true;
        }
        if (self->m_thread.joinable()) {
            self->m_thread.join();
        }
    }

    std::thread m_thread;
    std::thread::id m_id;
    std::mutex m_mutex;
    bool m_stopped = false;
};

// ---------------------------------------------------------------------------
// Helpers (GTK thread)

GdkPixbuf* PixbufFromImage(const IconImage& image) {
    // Returns a pixbuf that the caller must unref, or null for an image without area or with fewer
    // pixels than its size promises. The product is formed in size_t so that large sizes do not
    // overflow int.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() < size_t(image.width) * size_t(image.height)) {
        return nullptr;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
    if (pixbuf == nullptr) {
        return nullptr;
    }
    guchar* row = gdk_pixbuf_get_pixels(pixbuf);
    // Rows may be padded beyond width * 4 bytes, so the outer loop advances by the stride and not
    // by the width.
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < image.height; ++y, row += stride) {
        for (int x = 0; x < image.width; ++x) {
            uint32_t argb = image.pixels[size_t(y) * size_t(image.width) + size_t(x)];
            // The pixbuf wants the bytes in the order red, green, blue, alpha. The casts keep the
            // low byte of each shift: 0x80FF4020 becomes FF, 40, 20, 80.
            row[x * 4 + 0] = guchar(argb >> 16);
            row[x * 4 + 1] = guchar(argb >> 8);
            row[x * 4 + 2] = guchar(argb);
            row[x * 4 + 3] = guchar(argb >> 24);
        }
    }
    return pixbuf;
}

// The family list of a dialog: the template's font first, then the
// desktop's sans-serif (fontconfig supplies the CJK glyphs it lacks).
std::string FamilyList(const DialogTemplate& layout) {
    // A comma-separated list as Pango takes it: a font name "Tahoma" gives "Tahoma,sans-serif",
    // and an empty name gives "sans-serif" alone.
    return layout.fontName.empty() ? std::string("sans-serif") : layout.fontName + ",sans-serif";
}

// Quotes a family name for use in a style sheet. Quotes and backslashes inside the name get a
// backslash in front, so they cannot end the string early and spoil the rule.
std::string CssFamily(const std::string& family) {
    std::string out = "\"";
    for (char c : family) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Builds a style sheet from the template's font. The name "Tahoma" with 8 points gives * {
// font-family: "Tahoma", sans-serif; font-size: 8pt; }. Null means that the template asks for
// neither a name nor a size, and the widgets then keep the theme's font. The caller owns the
// provider.
GtkCssProvider* FontProvider(const DialogTemplate& layout) {
    if (layout.fontName.empty() && layout.fontPoints <= 0) {
        return nullptr;
    }
    std::string css = "* {";
    if (!layout.fontName.empty()) {
        css += " font-family: " + CssFamily(layout.fontName) + ", sans-serif;";
    }
    if (layout.fontPoints > 0) {
        css += " font-size: " + std::to_string(layout.fontPoints) + "pt;";
    }
    css += " }";
    GtkCssProvider* provider = gtk_css_provider_new();
    // The length -1 stands for text that ends with a zero byte. No error object is asked for, so a
    // rule that does not parse is not reported to the caller.
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    return provider;
}

// A provider added to a style context works on that one widget and is not passed on to its
// children. So labels inside buttons, text views inside frames, menu entries and the header bar
// each get their own call. A null provider is accepted and changes nothing.
void ApplyProvider(GtkWidget* widget, GtkCssProvider* provider) {
    if (provider != nullptr) {
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                       GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
}

// Dialog base units of the template's font, in pixels: horizontal from the
// average width of the Latin letters, vertical from the line height.
void BaseUnits(GtkWidget* window, const DialogTemplate& layout, int* baseX, int* baseY) {
    // The context comes from the window so that the measuring follows the resolution and font
    // settings of its screen. Parts of the font that the template leaves open keep the window's
    // values.
    PangoContext* context = gtk_widget_create_pango_context(window);
    PangoFontDescription* font =
        pango_font_description_copy(pango_context_get_font_description(context));
    if (!layout.fontName.empty()) {
        pango_font_description_set_family(font, FamilyList(layout).c_str());
    }
    if (layout.fontPoints > 0) {
        // Pango counts font sizes in 1/PANGO_SCALE of a point.
        pango_font_description_set_size(font, layout.fontPoints * PANGO_SCALE);
    }
    PangoLayout* text = pango_layout_new(context);
    pango_layout_set_font_description(text, font);
    pango_layout_set_text(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", -1);
    int width = 0, height = 0;
    // The text has 52 letters, and the average is rounded in two integer steps: 390 pixels give
    // 390 / 26 = 15, then (15 + 1) / 2 = 8 for an exact 7.5. An empty measurement falls back to 8
    // by 16, so that the units never become zero.
    pango_layout_get_pixel_size(text, &width, &height);
    g_object_unref(text);
    pango_font_description_free(font);
    g_object_unref(context);
    *baseX = width > 0 ? (width / 26 + 1) / 2 : 8;
    *baseY = height > 0 ? height : 16;
}

// Makes a top-level window transient for a window of another toolkit (the X
// window of an engine window): realised first, so that the hint is there
// before the window manager maps it. Nothing when the id is 0 or the display
// is not X11.
void SetForeignTransient(GtkWidget* window, uint64_t ownerId) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gtk_widget_get_display(window);
    if (ownerId == 0 || display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return;
    }
    // Only a realised window has a GdkWindow and with it an X id to put the hint on.
    gtk_widget_realize(window);
    GdkWindow* own = gtk_widget_get_window(window);
    if (own == nullptr) {
        return;
    }
    // The owner belongs to another part of the program and may already be gone. Without the trap,
    // the X error for a bad window would reach GDK's default handler, which ends the process.
    gdk_x11_display_error_trap_push(display);
    XSetTransientForHint(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(own),
                         static_cast<Window>(ownerId));
    gdk_x11_display_error_trap_pop_ignored(display);
#else
    (void)window;
    (void)ownerId;
#endif
}

// ---------------------------------------------------------------------------
// Dialog windows

class GtkDialogWindow final : public DialogWindow {
public:
    // The owner is a dialog of this backend, or else (foreignOwner) the X
    // window of an engine window, or neither.
    GtkDialogWindow(GtkThread* thread, const DialogView& view, GtkDialogWindow* owner,
                    uint64_t foreignOwner, DialogEventQueue& queue)
        : m_thread(thread), m_layout(*view.layout), m_queue(queue) {
        // Run waits, so the view and the owner need to live only for this call. The layout is
        // different: m_layout refers to the caller's template, which must outlive the window.
        m_thread->Run([&] { Build(view, owner, foreignOwner); });
    }

    ~GtkDialogWindow() override {
        // Waiting for the GTK thread ensures that no signal handler is still using this object
        // when its memory goes. Destroying the window also destroys the widgets inside it.
        m_thread->Run([this] {
            if (m_window != nullptr) {
                gtk_widget_destroy(m_window);
            }
            // The menu is not a child of the window and is held by the reference that ShowMenu
            // took, so it is destroyed and released separately.
            if (m_menu != nullptr) {
                gtk_widget_destroy(m_menu);
                g_object_unref(m_menu);
            }
            if (m_provider != nullptr) {
                g_object_unref(m_provider);
            }
        });
    }

    GtkWindow* Window() const { return GTK_WINDOW(m_window); }

    // User actions arrive through the same queue, put there by the signal handlers on the GTK
    // thread, so waiting on the queue covers both sources of events.
    DialogEvent NextEvent() override { return m_queue.Take(); }

    void SetCaption(const std::string& caption) override {
        m_thread->Run([&] { ShowCaption(caption); });
    }

    void SetText(size_t control, const std::string& text) override {
        m_thread->Run([&] { ShowText(control, text); });
    }

    void SetIcon(int icon) override {
        m_thread->Run([&] { ShowIcon(icon); });
    }

    void SetMenu(const std::vector<SystemMenuItem>& menu) override {
        m_thread->Run([&] { ShowMenu(menu); });
    }

    void SetEnabled(size_t control, bool enabled) override {
        m_thread->Run([&] {
            // An index beyond the controls that were built is ignored.
            if (control < m_controls.size()) {
                gtk_widget_set_sensitive(m_controls[control], enabled ? TRUE : FALSE);
            }
        });
    }

    void SetValue(size_t control, int value) override {
        m_thread->Run([&] {
            // ShowValue reads the stored value, so it is set first. The flag is up while the
            // widget changes because GTK emits the change signals from within the setter; without
            // it the dialog would get its own change back as a user action.
            m_values[control] = value;
            m_updating = true;
            ShowValue(control);
            m_updating = false;
        });
    }

    void SetRange(size_t control, int minimum, int maximum) override {
        m_thread->Run([&] {
            // The value stays as the program last set it and is shown again, because its place on
            // the bar depends on the new limits.
            m_ranges[control] = {minimum, maximum};
            m_updating = true;
            ShowValue(control);
            m_updating = false;
        });
    }

    bool ReadControl(size_t control, std::string* text, int* value) override {
        // Stays false when the task could not run, when the index is out of range and for kinds
        // that hold no user input. The caller's text and value are left untouched in these cases.
        bool known = false;
        m_thread->Run([&] {
            if (control >= m_controls.size()) {
                return;
            }
            GtkWidget* widget = m_controls[control];
            known = true;
            switch (m_layout.controls[control].kind) {
                case ControlKind::Edit:
                    *text = EditText(widget);
                    break;
                case ControlKind::CheckBox:
                case ControlKind::RadioButton:
                    *value = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget)) ? 1 : 0;
                    break;
                case ControlKind::DropDownList:
                    *value = gtk_combo_box_get_active(GTK_COMBO_BOX(widget));
                    break;
                // The other kinds only show what the program gave them. A scroll bar belongs here
                // as well: it does not move until the dialog sets its value, so the window knows
                // nothing newer than the model.
                default:
                    known = false;
                    break;
            }
        });
        return known;
    }

    // The run is over: the window goes out of sight at once and posts
    // nothing more (the queue ends with the run, while a message box on
    // another thread may still hold the window as its owner).
    void Ended(int) override {
        m_thread->Run([this] {
            // Set and read on the GTK thread alone, so it needs no lock. Once this Run has
            // returned, Post drops whatever the widgets still signal, such as the focus leaving an
            // edit while the window is being hidden.
            m_ended = true;
            if (m_window != nullptr) {
                gtk_widget_hide(m_window);
            }
        });
    }

private:
    // A horizontal unit is a quarter of the base width: with a base of 7 pixels, 50 units are 50 *
    // 7 / 4 = 87.5 and round to 88. Templates in pixels pass through unchanged.
    int PixelsX(int units) const {
        return (m_layout.style & kDialogPixels) != 0
                   ? units
                   : int(std::lround(units * double(m_baseX) / 4.0));
    }
    // A vertical unit is an eighth of the line height: with a base of 16 pixels, 14 units are 14 *
    // 16 / 8 = 28.
    int PixelsY(int units) const {
        return (m_layout.style & kDialogPixels) != 0
                   ? units
                   : int(std::lround(units * double(m_baseY) / 8.0));
    }

    // Runs once, on the GTK thread. The order of the steps matters: the font must be known before
    // units are converted, each control must be stored before its text and value are shown, and
    // the menu comes after the general showing of the widgets.
    void Build(const DialogView& view, GtkDialogWindow* owner, uint64_t foreignOwner) {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        m_provider = FontProvider(m_layout);
        ApplyProvider(m_window, m_provider);
        gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
        gtk_window_set_type_hint(GTK_WINDOW(m_window), GDK_WINDOW_TYPE_HINT_DIALOG);
        // A dialog of this backend can be a GTK parent, which gives both stacking and centring. An
        // engine window can only be named by its X id, so that link is made later, by
        // SetForeignTransient.
        if (owner != nullptr) {
            gtk_window_set_transient_for(GTK_WINDOW(m_window), owner->Window());
            gtk_window_set_modal(GTK_WINDOW(m_window), TRUE);
            gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER_ON_PARENT);
        } else {
            gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);
            // Without any owner the dialog is not modal, since there is no window that it would
            // have to block.
            gtk_window_set_modal(GTK_WINDOW(m_window), foreignOwner != 0);
        }
        // An owned dialog is left out of the task bar because its owner stands for it, unless the
        // template asks for an entry. A dialog without owner keeps its entry, or it could not be
        // found again once covered.
        gtk_window_set_skip_taskbar_hint(
            GTK_WINDOW(m_window),
            (m_layout.style & kDialogTaskbar) == 0 && (owner != nullptr || foreignOwner != 0));

        m_header = gtk_header_bar_new();
        ApplyProvider(m_header, m_provider);
        gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(m_header), TRUE);
        // The colon divides the left side from the right one, so all window buttons go to the
        // right. Setting the layout here overrides the desktop's own arrangement, which might add
        // buttons that the template does not allow.
        gtk_header_bar_set_decoration_layout(
            GTK_HEADER_BAR(m_header),
            (m_layout.style & kDialogMinimizeBox) != 0 ? ":minimize,close" : ":close");
        // The button exists even when there are no menu items, because items may be added while
        // the dialog is shown. ShowMenu decides whether it is visible.
        m_menuButton = gtk_menu_button_new();
        gtk_header_bar_pack_start(GTK_HEADER_BAR(m_header), m_menuButton);
        gtk_window_set_titlebar(GTK_WINDOW(m_window), m_header);
        ShowCaption(view.caption);

        // Must come before the first call of PixelsX or PixelsY, which would otherwise use the
        // initial 8 by 16.
        BaseUnits(m_window, m_layout, &m_baseX, &m_baseY);
        GtkWidget* area = gtk_fixed_new();
        // The window cannot be resized, so this request determines the size of its client area.
        gtk_widget_set_size_request(area, PixelsX(m_layout.width), PixelsY(m_layout.height));
        gtk_container_add(GTK_CONTAINER(m_window), area);

        GtkWidget* defaultButton = nullptr;
        // Controls are built in template order and each adds one entry to m_controls, m_values and
        // m_ranges. One index therefore addresses a control in the template and in all three
        // vectors.
        for (size_t i = 0; i < m_layout.controls.size(); ++i) {
            const ControlTemplate& control = m_layout.controls[i];
            GtkWidget* widget = nullptr;
            switch (control.kind) {
                case ControlKind::Text: {
                    widget = gtk_label_new(nullptr);
                    GtkLabel* label = GTK_LABEL(widget);
                    gtk_label_set_line_wrap(label, TRUE);
                    gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
                    // Two settings are needed: xalign places the text block within the label's
                    // width, while the justification aligns the lines of a wrapped text with each
                    // other. When both style bits are set, centring wins.
                    float x = (control.style & kControlCenter) != 0  ? 0.5f
                              : (control.style & kControlRight) != 0 ? 1.0f
                                                                     : 0.0f;
                    gtk_label_set_xalign(label, x);
                    gtk_label_set_yalign(label, 0.0f);
                    gtk_label_set_justify(label, x == 0.5f   ? GTK_JUSTIFY_CENTER
                                                 : x == 1.0f ? GTK_JUSTIFY_RIGHT
                                                             : GTK_JUSTIFY_LEFT);
                    break;
                }
                case ControlKind::GroupBox:
                    widget = gtk_frame_new(nullptr);
                    break;
                case ControlKind::Button:
                    widget = gtk_button_new();
                    // The command id travels in the pointer itself and is read back by OnClicked.
                    // A negative id such as kNoControlId survives the round trip.
                    g_object_set_data(G_OBJECT(widget), "qgx-command", GINT_TO_POINTER(control.id));
                    g_signal_connect(widget, "clicked", G_CALLBACK(&GtkDialogWindow::OnClicked),
                                     this);
                    // The first button with the default style is taken; further ones are treated
                    // as ordinary buttons.
                    if ((control.style & kControlDefault) != 0 && defaultButton == nullptr) {
                        defaultButton = widget;
                    }
                    break;
                case ControlKind::Edit:
                    widget = MakeEdit(control);
                    break;
                case ControlKind::CheckBox:
                    widget = gtk_check_button_new();
                    g_signal_connect(widget, "toggled", G_CALLBACK(&GtkDialogWindow::OnToggled),
                                     this);
                    break;
                case ControlKind::RadioButton: {
                    GtkRadioButton* previous = nullptr;
                    // GTK groups radio buttons by linking a new one to an existing member. The
                    // first of the group has a lower index and is already in m_controls: with a
                    // group at 2, 3 and 5, the buttons 3 and 5 both join widget 2. The first
                    // itself gets null and so starts a group.
                    size_t first = RadioGroupOf(m_layout, i).front();
                    if (first != i) {
                        previous = GTK_RADIO_BUTTON(m_controls[first]);
                    }
                    widget = gtk_radio_button_new_from_widget(previous);
                    g_signal_connect(widget, "toggled", G_CALLBACK(&GtkDialogWindow::OnToggled),
                                     this);
                    break;
                }
                case ControlKind::ProgressBar:
                    widget = gtk_progress_bar_new();
                    break;
                case ControlKind::ScrollBar: {
                    // The page size, the last argument, is 0 so that the value can reach the
                    // maximum; GTK limits it to the upper bound minus the page size.
                    GtkAdjustment* adjustment = gtk_adjustment_new(
                        view.values[i], view.ranges[i].first, view.ranges[i].second, 1, 1, 0);
                    // A dialog's value bar is a scale on GTK (scroll bars
                    // there belong to scrolled views and take no keys).
                    widget = gtk_scale_new(GTK_ORIENTATION_HORIZONTAL, adjustment);
                    gtk_scale_set_draw_value(GTK_SCALE(widget), FALSE);
                    g_signal_connect(widget, "change-value",
                                     G_CALLBACK(&GtkDialogWindow::OnScrollChange), this);
                    break;
                }
                case ControlKind::DropDownList:
                    widget = gtk_combo_box_text_new();
                    g_signal_connect(widget, "changed",
                                     G_CALLBACK(&GtkDialogWindow::OnComboChanged), this);
                    break;
                case ControlKind::Icon: {
                    widget = gtk_image_new();
                    std::shared_ptr<const Icon> icon = FindIcon(control.icon);
                    // An icon that is not registered, or has no images, leaves an empty picture in
                    // the control's place, which keeps the indexes of the following controls
                    // right.
                    const IconImage* image = icon ? icon->Closest(32) : nullptr;
                    if (image != nullptr) {
                        GdkPixbuf* pixbuf = PixbufFromImage(*image);
                        if (pixbuf != nullptr) {
                            gtk_image_set_from_pixbuf(GTK_IMAGE(widget), pixbuf);
                            // The image widget keeps its own reference to the pixbuf.
                            g_object_unref(pixbuf);
                        }
                    }
                    break;
                }
            }
            ApplyProvider(widget, m_provider);
            // Pictures keep the size of the image that was found. For the others the template's
            // size is a minimum, so a widget whose content needs more room becomes larger.
            if (control.kind != ControlKind::Icon) {
                gtk_widget_set_size_request(widget, PixelsX(control.rect.width),
                                            PixelsY(control.rect.height));
            }
            gtk_fixed_put(GTK_FIXED(area), widget, PixelsX(control.rect.x),
                          PixelsY(control.rect.y));
            // Signal handlers get only the widget, and ControlOf uses this index to find the
            // control's template again.
            g_object_set_data(G_OBJECT(widget), "qgx-control", GSIZE_TO_POINTER(i));
            m_controls.push_back(widget);
            m_values.push_back(view.values[i]);
            m_ranges.push_back(view.ranges[i]);
            // A view that has no entry for this control leaves it enabled.
            if (i < view.enabled.size() && view.enabled[i] == 0) {
                gtk_widget_set_sensitive(widget, FALSE);
            }
            // Filling in the first text and value triggers the same signals as user input. The
            // flag keeps these from reaching the queue as changes before the dialog has even
            // appeared.
            m_updating = true;
            // The text comes before the value because the entries of a drop-down list are its
            // text, and an entry can be chosen only once it exists.
            ShowText(i, view.texts[i]);
            ShowValue(i);
            m_updating = false;
        }

        g_signal_connect(m_window, "delete-event", G_CALLBACK(&GtkDialogWindow::OnDelete), this);
        g_signal_connect(m_window, "key-press-event", G_CALLBACK(&GtkDialogWindow::OnKey), this);

        ShowIcon(view.icon);
        // Last before showing: setting the title bar realises the window
        // anew.
        SetForeignTransient(m_window, foreignOwner);
        gtk_widget_show_all(m_window);
        // Has to follow gtk_widget_show_all, which shows the menu button in every case; ShowMenu
        // hides it again when there are no items.
        ShowMenu(view.menu);
        if (defaultButton != nullptr) {
            // The theme marks no default button; the suggested-action look
            // shows which button Enter presses.
            gtk_style_context_add_class(gtk_widget_get_style_context(defaultButton),
                                        "suggested-action");
            // GTK accepts a widget as the window's default only if it has been marked as able to
            // be one.
            gtk_widget_set_can_default(defaultButton, TRUE);
            gtk_window_set_default(GTK_WINDOW(m_window), defaultButton);
            gtk_widget_grab_focus(defaultButton);
        }
        // A dialog with a text field starts in its first one (Enter still
        // presses the default button).
        for (size_t i = 0; i < m_controls.size(); ++i) {
            if (m_layout.controls[i].kind == ControlKind::Edit) {
                GtkTextView* view = TextViewOf(m_controls[i]);
                // The focus of a multi-line edit must go to the text view inside, as the stored
                // widget is just the scrolled frame around it. This replaces the focus that the
                // default button received above.
                gtk_widget_grab_focus(view != nullptr ? GTK_WIDGET(view) : m_controls[i]);
                break;
            }
        }
        gtk_window_present(GTK_WINDOW(m_window));
    }

    // A one-line entry, or a text view in a scrolled frame for several lines.
    GtkWidget* MakeEdit(const ControlTemplate& control) {
        if ((control.style & kControlMultiLine) != 0) {
            GtkWidget* frame = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(frame), GTK_SHADOW_IN);
            // Long lines wrap, so no horizontal scrolling is needed; the vertical bar appears when
            // the text outgrows the frame.
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(frame), GTK_POLICY_NEVER,
                                           GTK_POLICY_AUTOMATIC);
            GtkWidget* text = gtk_text_view_new();
            gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD_CHAR);
            // Build applies the font to the widget returned here, which is the frame, so the text
            // view inside needs its own call.
            ApplyProvider(text, m_provider);
            gtk_container_add(GTK_CONTAINER(frame), text);
            g_signal_connect(text, "focus-out-event", G_CALLBACK(&GtkDialogWindow::OnEditLeft),
                             this);
            // The control's index is stored on the frame, but the focus signal comes from the text
            // view. This link lets OnEditLeft get from one to the other.
            g_object_set_data(G_OBJECT(text), "qgx-edit-frame", frame);
            return frame;
        }
        GtkWidget* entry = gtk_entry_new();
        if ((control.style & kControlPassword) != 0) {
            gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
            gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
        }
        if ((control.style & kControlNumber) != 0) {
            // The input purpose is just a hint for input methods and on-screen keyboards. The
            // filter connected below is what keeps other characters out.
            gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_DIGITS);
            g_signal_connect(entry, "insert-text", G_CALLBACK(&GtkDialogWindow::OnDigitsOnly),
                             nullptr);
        }
        // Enter in a one-line field presses the default button.
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        // Edits report when the focus leaves them and not at every key. Whether the text differs
        // from before is not checked here.
        g_signal_connect(entry, "focus-out-event", G_CALLBACK(&GtkDialogWindow::OnEditLeft), this);
        return entry;
    }

    // The text view inside a multi-line edit's frame (null for other widgets).
    static GtkTextView* TextViewOf(GtkWidget* widget) {
        // Doubles as the test for the two forms of an edit: a result means the multi-line form,
        // null means that the widget can be used as a GtkEntry.
        if (GTK_IS_SCROLLED_WINDOW(widget)) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
            return child != nullptr && GTK_IS_TEXT_VIEW(child) ? GTK_TEXT_VIEW(child) : nullptr;
        }
        return nullptr;
    }

    static std::string EditText(GtkWidget* widget) {
        if (GtkTextView* view = TextViewOf(widget)) {
            GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
            GtkTextIter start, end;
            gtk_text_buffer_get_bounds(buffer, &start, &end);
            // GTK returns a new string here, which has to be freed after copying. The text of an
            // entry, below, belongs to the entry and is only copied.
            gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
            std::string out = text != nullptr ? text : "";
            g_free(text);
            return out;
        }
        return gtk_entry_get_text(GTK_ENTRY(widget));
    }

    // Shows the model's value of a control (GTK thread, m_updating set).
    void ShowValue(size_t index) {
        const ControlTemplate& control = m_layout.controls[index];
        GtkWidget* widget = m_controls[index];
        const int value = m_values[index];
        const auto [minimum, maximum] = m_ranges[index];
        switch (control.kind) {
            case ControlKind::CheckBox:
            case ControlKind::RadioButton:
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget), value != 0);
                break;
            case ControlKind::ProgressBar: {
                // The difference is taken in double so that extreme limits do not overflow int. A
                // value of 50 in 0..200 gives 0.25. Values outside the range are clamped to 0 or
                // 1, and an empty or reversed range shows an empty bar.
                double span = double(maximum) - double(minimum);
                double fraction = span > 0 ? (double(value) - double(minimum)) / span : 0.0;
                gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widget), fraction < 0   ? 0
                                                                        : fraction > 1 ? 1
                                                                                       : fraction);
                break;
            }
            case ControlKind::ScrollBar: {
                GtkAdjustment* adjustment = gtk_range_get_adjustment(GTK_RANGE(widget));
                // The page step is a sixteenth of the range but at least 1: 0..100 gives 6, while
                // 0..10 would give 0 and is raised to 1.
                gtk_adjustment_configure(adjustment, value, minimum, maximum, 1,
                                         std::max(1, (maximum - minimum) / 16), 0);
                break;
            }
            case ControlKind::DropDownList:
                // The value -1 clears the choice.
                gtk_combo_box_set_active(GTK_COMBO_BOX(widget), value);
                break;
            default:
                break;
        }
    }

    // The header bar's title is the window's title too.
    void ShowCaption(const std::string& caption) {
        gtk_header_bar_set_title(GTK_HEADER_BAR(m_header), caption.c_str());
        gtk_window_set_title(GTK_WINDOW(m_window), caption.c_str());
    }

    void ShowText(size_t index, const std::string& text) {
        const ControlTemplate& control = m_layout.controls[index];
        GtkWidget* widget = m_controls[index];
        const bool noPrefix = (control.style & kControlNoPrefix) != 0;
        switch (control.kind) {
            case ControlKind::Text:
                if (noPrefix) {
                    gtk_label_set_text(GTK_LABEL(widget), text.c_str());
                } else {
                    // GTK marks a mnemonic with an underscore, so "&Save" becomes "_Save". A
                    // literal underscore is doubled, "a_b" becoming "a__b", so that GTK does not
                    // take it for a mark.
                    gtk_label_set_text_with_mnemonic(GTK_LABEL(widget),
                                                     ShownText(text, false, '_').c_str());
                }
                break;
            case ControlKind::GroupBox:
                // The frame's label is set as plain text, so the mnemonic mark is dropped:
                // "&Options" shows as "Options".
                gtk_frame_set_label(GTK_FRAME(widget), ShownText(text, noPrefix, 0).c_str());
                break;
            case ControlKind::Button:
                if (noPrefix) {
                    // With underlining off, an underscore in the text is shown as it is.
                    gtk_button_set_use_underline(GTK_BUTTON(widget), FALSE);
                    gtk_button_set_label(GTK_BUTTON(widget), text.c_str());
                } else {
                    gtk_button_set_use_underline(GTK_BUTTON(widget), TRUE);
                    gtk_button_set_label(GTK_BUTTON(widget), ShownText(text, false, '_').c_str());
                }
                // Setting a label can give the button a new child widget that does not have the
                // template's font yet, so the provider is applied after each change of text.
                if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget))) {
                    ApplyProvider(child, m_provider);
                }
                break;
            case ControlKind::Edit:
                if (GtkTextView* view = TextViewOf(widget)) {
                    gtk_text_buffer_set_text(gtk_text_view_get_buffer(view), text.c_str(), -1);
                } else {
                    gtk_entry_set_text(GTK_ENTRY(widget), text.c_str());
                }
                break;
            case ControlKind::CheckBox:
            case ControlKind::RadioButton:
                gtk_button_set_use_underline(GTK_BUTTON(widget), !noPrefix);
                gtk_button_set_label(GTK_BUTTON(widget),
                                     noPrefix ? text.c_str() : ShownText(text, false, '_').c_str());
                if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget))) {
                    ApplyProvider(child, m_provider);
                }
                break;
            case ControlKind::DropDownList: {
                GtkComboBoxText* combo = GTK_COMBO_BOX_TEXT(widget);
                // Emptying and refilling the list emits "changed". The former state of the flag is
                // kept and restored because Build calls this with the flag already set, while
                // SetText calls it with the flag down.
                bool updating = m_updating;
                m_updating = true;
                gtk_combo_box_text_remove_all(combo);
                size_t start = 0;
                for (;;) {
                    // Splits at line feeds: "A\nB" gives the entries A and B. An empty text gives
                    // one empty entry, and a line feed at the end adds an empty last one.
                    size_t end = text.find('\n', start);
                    std::string entry =
                        text.substr(start, end == std::string::npos ? end : end - start);
                    gtk_combo_box_text_append_text(combo, entry.c_str());
                    if (end == std::string::npos) {
                        break;
                    }
                    start = end + 1;
                }
                // Removing the entries dropped the choice, so it is made again from m_values. That
                // vector is written only by Build and SetValue and thus holds the choice the
                // program made last.
                if (index < m_values.size()) {
                    gtk_combo_box_set_active(GTK_COMBO_BOX(widget), m_values[index]);
                }
                m_updating = updating;
                break;
            }
            case ControlKind::Icon:
            case ControlKind::ProgressBar:
            case ControlKind::ScrollBar:
                break;
        }
    }

    void ShowIcon(int iconId) {
        // The number 0 and an unregistered number both give no icon. The list below then stays
        // empty, which removes an icon set earlier.
        std::shared_ptr<const Icon> icon = iconId != 0 ? FindIcon(iconId) : nullptr;
        GList* pixbufs = nullptr;
        if (icon) {
            for (const IconImage& image : icon->images) {
                if (GdkPixbuf* pixbuf = PixbufFromImage(image)) {
                    pixbufs = g_list_append(pixbufs, pixbuf);
                }
            }
        }
        gtk_window_set_icon_list(GTK_WINDOW(m_window), pixbufs);
        // The window keeps its own references to the pictures, so the list and the references made
        // here are released together.
        g_list_free_full(pixbufs, g_object_unref);

        // The menu button shows the small icon, as a window menu does.
        GtkWidget* picture = nullptr;
        const IconImage* small = icon ? icon->Closest(16) : nullptr;
        if (small != nullptr) {
            if (GdkPixbuf* pixbuf = PixbufFromImage(*small)) {
                // The images are square, so comparing the width is enough. The scaled copy is a
                // new object that takes the place of the original, which is released first.
                if (small->width != 16) {
                    GdkPixbuf* scaled =
                        gdk_pixbuf_scale_simple(pixbuf, 16, 16, GDK_INTERP_BILINEAR);
                    g_object_unref(pixbuf);
                    pixbuf = scaled;
                }
                picture = gtk_image_new_from_pixbuf(pixbuf);
                g_object_unref(pixbuf);
            }
        }
        if (picture == nullptr) {
            picture = gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON);
        }
        gtk_button_set_image(GTK_BUTTON(m_menuButton), picture);
        // Needed when the icon changes while the dialog is open, since no gtk_widget_show_all
        // follows then and new widgets start hidden.
        gtk_widget_show(picture);
    }

    void ShowMenu(const std::vector<SystemMenuItem>& items) {
        GtkWidget* previous = m_menu;
        m_menu = gtk_menu_new();
        // A new menu has a floating reference. Taking it over gives this object a reference of its
        // own, which is released when the menu is replaced or in the destructor.
        g_object_ref_sink(m_menu);
        bool any = false;
        bool separate = false;  // separators only between items, never doubled
        for (const SystemMenuItem& item : items) {
            if (item.command == 0) {
                // A separator is only remembered here and is added in front of the next item. For
                // separator, A, separator, separator, B, separator the menu shows A, one line and
                // B: the leading one is dropped because nothing precedes it, and the trailing one
                // is never added.
                separate = any;
                continue;
            }
            if (separate) {
                gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), gtk_separator_menu_item_new());
                separate = false;
            }
            GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
            g_object_set_data(G_OBJECT(entry), "qgx-command", GINT_TO_POINTER(item.command));
            g_signal_connect(entry, "activate", G_CALLBACK(&GtkDialogWindow::OnMenuItem), this);
            if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(entry))) {
                ApplyProvider(child, m_provider);
            }
            any = true;
            gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), entry);
        }
        gtk_widget_show_all(m_menu);
        gtk_menu_button_set_popup(GTK_MENU_BUTTON(m_menuButton), m_menu);
        gtk_widget_set_visible(m_menuButton, any);
        // The old menu is destroyed only after the button has the new one, so the button never
        // refers to a menu that is gone.
        if (previous != nullptr) {
            gtk_widget_destroy(previous);
            g_object_unref(previous);
        }
    }

    // Signal handlers (GTK thread).
    void Post(DialogEvent event) {
        if (!m_ended) {
            m_queue.Post(event);
        }
    }

    static void OnClicked(GtkWidget* button, gpointer self) {
        int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "qgx-command"));
        // A button without an id can be pressed but sends nothing.
        if (id != kNoControlId) {
            static_cast<GtkDialogWindow*>(self)->Post({DialogEvent::Kind::Command, id});
        }
    }

    // Valid only for widgets that Build has marked. A widget without the mark would yield 0, the
    // index of the first control, which is why OnEditLeft changes over to the frame first.
    static size_t ControlOf(GtkWidget* widget) {
        return GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), "qgx-control"));
    }

    void PostChanged(GtkWidget* widget) {
        if (!m_updating) {
            Post({DialogEvent::Kind::Changed, m_layout.controls[ControlOf(widget)].id});
        }
    }

    static gboolean OnEditLeft(GtkWidget* widget, GdkEvent*, gpointer self) {
        // A one-line entry has no such link and is itself the marked widget.
        if (auto* frame =
                static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(widget), "qgx-edit-frame"))) {
            widget = frame;
        }
        static_cast<GtkDialogWindow*>(self)->PostChanged(widget);
        // FALSE lets GTK go on with its own handling of the lost focus, such as hiding the cursor.
        return FALSE;
    }

    // Refuses an insertion as a whole: pasting "12a" inserts nothing, not even the 12. The test
    // goes byte by byte, which also rejects digits of other scripts, as their UTF-8 bytes lie
    // outside '0' to '9'.
    static void OnDigitsOnly(GtkEditable* editable, gchar* text, gint length, gint*, gpointer) {
        for (gint i = 0; i < length; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                g_signal_stop_emission_by_name(editable, "insert-text");
                gtk_widget_error_bell(GTK_WIDGET(editable));
                return;
            }
        }
    }

    static void OnToggled(GtkToggleButton* button, gpointer self) {
        // A radio button reports the choice, not the one it replaced.
        if (GTK_IS_RADIO_BUTTON(button) && !gtk_toggle_button_get_active(button)) {
            return;
        }
        static_cast<GtkDialogWindow*>(self)->PostChanged(GTK_WIDGET(button));
    }

    static void OnComboChanged(GtkComboBox* combo, gpointer self) {
        static_cast<GtkDialogWindow*>(self)->PostChanged(GTK_WIDGET(combo));
    }

    // The bar stays where it is; the dialog moves it by setting its value.
    static gboolean OnScrollChange(GtkRange* range, GtkScrollType scroll, gdouble value,
                                   gpointer data) {
        auto* self = static_cast<GtkDialogWindow*>(data);
        // Stays -1 for scroll types without a code of their own, and nothing is posted then. The
        // position stays 0 except for a jump, the one case in which it has a meaning.
        int code = -1;
        int position = 0;
        // GTK has separate names for keys that go backward, left or up. They all mean a step
        // towards the minimum here, and likewise the other three towards the maximum.
        switch (scroll) {
            case GTK_SCROLL_STEP_BACKWARD:
            case GTK_SCROLL_STEP_LEFT:
            case GTK_SCROLL_STEP_UP:
                code = kScrollLineLeft;
                break;
            case GTK_SCROLL_STEP_FORWARD:
            case GTK_SCROLL_STEP_RIGHT:
            case GTK_SCROLL_STEP_DOWN:
                code = kScrollLineRight;
                break;
            case GTK_SCROLL_PAGE_BACKWARD:
            case GTK_SCROLL_PAGE_LEFT:
            case GTK_SCROLL_PAGE_UP:
                code = kScrollPageLeft;
                break;
            case GTK_SCROLL_PAGE_FORWARD:
            case GTK_SCROLL_PAGE_RIGHT:
            case GTK_SCROLL_PAGE_DOWN:
                code = kScrollPageRight;
                break;
            case GTK_SCROLL_START:
                code = kScrollLeft;
                break;
            case GTK_SCROLL_END:
                code = kScrollRight;
                break;
            case GTK_SCROLL_JUMP:
                code = kScrollThumbPosition;
                // The value is the place that the pointer asks for and may lie far outside the
                // range. It is clamped to the signed 16-bit range before rounding, so 40000.0 is
                // reported as 32767.
                position = int(std::lround(std::clamp(value, -32768.0, 32767.0)));
                break;
            default:
                break;
        }
        if (code >= 0 && !self->m_updating) {
            self->Post({DialogEvent::Kind::Scroll,
                        self->m_layout.controls[ControlOf(GTK_WIDGET(range))].id, code, position});
        }
        // TRUE stops GTK's own handler, which would move the thumb. It moves when the dialog
        // answers the event with SetItemValue.
        return TRUE;
    }

    static void OnMenuItem(GtkWidget* entry, gpointer self) {
        int command = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(entry), "qgx-command"));
        static_cast<GtkDialogWindow*>(self)->Post({DialogEvent::Kind::SystemCommand, command});
    }

    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<GtkDialogWindow*>(self)->Post({DialogEvent::Kind::Command, kIdCancel});
        return TRUE;  // the modal loop decides; the window closes when it ends
    }

    static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer self) {
        // The window sees the key before the focused widget does, so Escape cancels from within a
        // text field too. For other keys FALSE passes the event on to GTK, which handles typing,
        // mnemonics and Enter.
        if (event->keyval == GDK_KEY_Escape) {
            static_cast<GtkDialogWindow*>(self)->Post({DialogEvent::Kind::Command, kIdCancel});
            return TRUE;
        }
        return FALSE;
    }

    GtkThread* const m_thread;
    // Refers to the template behind the view given to the constructor, without a copy of it.
    const DialogTemplate& m_layout;
    DialogEventQueue& m_queue;
    // GTK thread only:
    GtkWidget* m_window = nullptr;
    GtkWidget* m_header = nullptr;
    GtkWidget* m_menuButton = nullptr;
    GtkWidget* m_menu = nullptr;
    GtkCssProvider* m_provider = nullptr;
    // One widget per control of the template, under the same index; for a multi-line edit it is
    // the scrolled frame. The window owns the widgets, so these pointers are not released
    // separately.
    std::vector<GtkWidget*> m_controls;
    // The values as the program last set them. What the user chooses stays in the widget and is
    // fetched by ReadControl.
    std::vector<int> m_values;
    std::vector<std::pair<int, int>> m_ranges;
    int m_baseX = 8, m_baseY = 16;
    bool m_ended = false;
    bool m_updating = false;  // values set by the program post no events
};

// ---------------------------------------------------------------------------
// Message boxes

struct MessageBoxState {
    // Shared between MessageBox, on whose stack it lives, and the response handler on the GTK
    // thread. It stays valid because MessageBox waits for the answer before it returns.
    std::vector<int> buttons;
    std::promise<int> answer;
};

void OnMessageBoxResponse(GtkDialog* dialog, gint response, gpointer data) {
    auto* state = static_cast<MessageBoxState*>(data);
    int answer = response;
    // The buttons use their own ids as responses, whereas GTK's built-in responses, such as the
    // one for a closed window, are negative.
    if (response < 0) {
        // Escape or the close box: the cancel button when there is one, OK
        // when it is the only button; otherwise the box stays.
        bool hasCancel = false;
        // With Yes, No and Cancel a closed box counts as Cancel; with a single OK button it counts
        // as OK.
        for (int b : state->buttons) {
            hasCancel = hasCancel || b == kIdCancel;
        }
        if (hasCancel) {
            answer = kIdCancel;
        } else if (state->buttons.size() == 1) {
            answer = state->buttons[0];
        } else {
            return;
        }
    }
    // The answer is given last, because it wakes the waiting thread, whose stack holds the state.
    // Nothing may touch the state after that.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    state->answer.set_value(answer);
}

const char* ButtonLabel(int answer) {
    // GTK's own translations where it has the word.
    switch (answer) {
        case kIdOk:
            // The underscore marks the mnemonic and is part of the key looked up in GTK's
            // catalogue. Without a translation the lookup returns the English text.
            return g_dgettext("gtk30", "_OK");
        case kIdCancel:
            return g_dgettext("gtk30", "_Cancel");
        case kIdYes:
            return g_dgettext("gtk30", "_Yes");
        case kIdNo:
            return g_dgettext("gtk30", "_No");
        case kIdAbort:
            return "_Abort";
        case kIdRetry:
            return "_Retry";
        case kIdIgnore:
            return "_Ignore";
        default:
            return "?";
    }
}

class GtkBackend final : public DialogBackend {
public:
    explicit GtkBackend(GtkThread* thread) : m_thread(thread) {}

    DialogBackendKind Kind() const override { return DialogBackendKind::Gtk; }

    std::unique_ptr<DialogWindow> Open(const DialogView& view, DialogWindow* owner,
                                       DialogEventQueue& queue) override {
        // Null when there is no owner or when the owner is not a window of this backend.
        auto* dialogOwner = dynamic_cast<GtkDialogWindow*>(owner);
        // Asked for here and not inside a task, since the answer depends on the calling thread: on
        // the GTK thread it would be looked up for the wrong one.
        uint64_t foreignOwner = dialogOwner == nullptr ? DialogOwnerSystemWindow() : 0;
        return std::make_unique<GtkDialogWindow>(m_thread, view, dialogOwner, foreignOwner, queue);
    }

    int MessageBox(const char* text, const char* caption, uint32_t type, DialogWindow* owner,
                   int) override {
        // The wait for the answer at the end would block the loop that has to show the box and
        // deliver the click, so the answer is given without a box.
        if (m_thread->OnThread()) {
            return HeadlessMessageBoxAnswer(type);  // never from inside GTK's own callbacks
        }
        MessageBoxState state;
        state.buttons = MessageBoxButtons(type);
        std::future<int> answer = state.answer.get_future();
        auto* ownerWindow = dynamic_cast<GtkDialogWindow*>(owner);
        GtkWindow* parent = ownerWindow != nullptr ? ownerWindow->Window() : nullptr;
        uint64_t foreignOwner = parent == nullptr ? DialogOwnerSystemWindow() : 0;
        // Remains false when the GTK thread has stopped and the task was not run. Waiting for an
        // answer would then never end, so the headless answer is used.
        bool shown = false;
        m_thread->Run([&] {
            GtkMessageType kind = GTK_MESSAGE_OTHER;
            switch (type & kMbIconMask) {
                case kMbIconError:
                    kind = GTK_MESSAGE_ERROR;
                    break;
                case kMbIconQuestion:
                    kind = GTK_MESSAGE_QUESTION;
                    break;
                case kMbIconWarning:
                    kind = GTK_MESSAGE_WARNING;
                    break;
                case kMbIconInformation:
                    kind = GTK_MESSAGE_INFO;
                    break;
                default:
                    break;
            }
            // The text is passed as an argument to "%s" because the function expects a format;
            // percent signs in a message are thus shown literally.
            GtkWidget* box = gtk_message_dialog_new(
                parent, parent != nullptr ? GTK_DIALOG_MODAL : GtkDialogFlags(0), kind,
                GTK_BUTTONS_NONE, "%s", text);
            gtk_window_set_title(GTK_WINDOW(box), caption);
            gtk_window_set_position(GTK_WINDOW(box), parent != nullptr
                                                         ? GTK_WIN_POS_CENTER_ON_PARENT
                                                         : GTK_WIN_POS_CENTER);
            // Without a GTK parent the modal flag was not given above, so it is set here, along
            // with the link to the engine window.
            if (foreignOwner != 0) {
                gtk_window_set_modal(GTK_WINDOW(box), TRUE);
                SetForeignTransient(box, foreignOwner);
            }
            for (int button : state.buttons) {
                // The button's id serves as its response code, so the response handler can return
                // it as the answer without a table.
                gtk_dialog_add_button(GTK_DIALOG(box), ButtonLabel(button), button);
            }
            gtk_dialog_set_default_response(GTK_DIALOG(box), state.buttons[0]);
            g_signal_connect(box, "response", G_CALLBACK(&OnMessageBoxResponse), &state);
            gtk_widget_show_all(box);
            if (GtkWidget* first =
                    gtk_dialog_get_widget_for_response(GTK_DIALOG(box), state.buttons[0])) {
                gtk_widget_grab_focus(first);
            }
            gtk_window_present(GTK_WINDOW(box));
            shown = true;
        });
        if (!shown) {
            return HeadlessMessageBoxAnswer(type);
        }
        // The wait takes place outside Run. The GTK thread has finished its task by now and is
        // free to serve this box and the other windows.
        return answer.get();
    }

    bool ChooseFile(const FileChooserRequest& request, DialogWindow* owner,
                    std::string* path) override {
        // As with message boxes, waiting here would block the loop that runs the chooser. The call
        // counts as cancelled.
        if (m_thread->OnThread()) {
            return false;
        }
        auto* ownerWindow = dynamic_cast<GtkDialogWindow*>(owner);
        GtkWindow* parent = ownerWindow != nullptr ? ownerWindow->Window() : nullptr;
        uint64_t foreignOwner = parent == nullptr ? DialogOwnerSystemWindow() : 0;
        struct State {
            // Carries the chosen path to the waiting thread; an empty string stands for a
            // cancelled choice.
            std::promise<std::string> chosen;
        } state;
        std::future<std::string> chosen = state.chosen.get_future();
        bool shown = false;
        m_thread->Run([&] {
            GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
            const char* accept = g_dgettext("gtk30", "_Open");
            if (request.mode == FileChooserMode::SaveFile) {
                action = GTK_FILE_CHOOSER_ACTION_SAVE;
                accept = g_dgettext("gtk30", "_Save");
            } else if (request.mode == FileChooserMode::SelectFolder) {
                action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
                accept = g_dgettext("gtk30", "_Select");
            }
            GtkWidget* chooser = gtk_file_chooser_dialog_new(
                request.title.c_str(), parent, action, g_dgettext("gtk30", "_Cancel"),
                GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
            GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
            gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
            if (parent != nullptr || foreignOwner != 0) {
                gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
            }
            SetForeignTransient(chooser, foreignOwner);
            gtk_file_chooser_set_do_overwrite_confirmation(files, request.confirmOverwrite);
            // Restricts the choice to local files, because the result is read as a file name and a
            // remote location may not have one.
            gtk_file_chooser_set_local_only(files, TRUE);
            if (!request.initialFolder.empty()) {
                gtk_file_chooser_set_current_folder(files, request.initialFolder.c_str());
            }
            for (const FileChooserFilter& entry : request.filters) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, entry.name.c_str());
                for (const std::string& pattern : entry.patterns) {
                    gtk_file_filter_add_pattern(filter, pattern.c_str());
                }
                // The chooser takes over the new filter's floating reference, so there is nothing
                // to release here.
                gtk_file_chooser_add_filter(files, filter);
            }
            g_signal_connect(chooser, "response",
                             G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                                 std::string result;
                                 // The name has to be read before the dialog is destroyed below. A
                                 // cancelled or closed dialog leaves the result empty.
                                 if (response == GTK_RESPONSE_ACCEPT) {
                                     gchar* name =
                                         gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                                     if (name != nullptr) {
                                         result = name;
                                         g_free(name);
                                     }
                                 }
                                 gtk_widget_destroy(GTK_WIDGET(dialog));
                                 static_cast<State*>(data)->chosen.set_value(result);
                             }),
                             &state);
            gtk_widget_show_all(chooser);
            gtk_window_present(GTK_WINDOW(chooser));
            shown = true;
        });
        if (!shown) {
            return false;
        }
        *path = chosen.get();
        // After a cancelled choice the caller's path has been overwritten with an empty string; it
        // is untouched only when the chooser could not be shown.
        return !path->empty();
    }

    bool MeasureText(const std::string& font, int points, const std::string& text, int* width,
                     int* height) override {
        bool measured = false;
        m_thread->Run([&] {
            // This context belongs to the default screen, so a text can be measured without a
            // window.
            PangoContext* context = gdk_pango_context_get();
            if (context == nullptr) {
                return;
            }
            PangoFontDescription* description = pango_font_description_from_string("sans-serif");
            if (!font.empty()) {
                pango_font_description_set_family(description, (font + ",sans-serif").c_str());
            }
            // A size of zero or less is measured as 9 points.
            pango_font_description_set_size(description, (points > 0 ? points : 9) * PANGO_SCALE);
            PangoLayout* layout = pango_layout_new(context);
            pango_layout_set_font_description(layout, description);
            pango_layout_set_text(layout, text.c_str(), -1);
            // No width is set on the layout, so the text does not wrap; only line breaks within it
            // start new lines.
            pango_layout_get_pixel_size(layout, width, height);
            g_object_unref(layout);
            pango_font_description_free(description);
            g_object_unref(context);
            measured = true;
        });
        return measured;
    }

    bool MeasureControl(ControlKind kind, const std::string& font, int points,
                        const std::string& text, uint32_t style, int* width, int* height) override {
        bool measured = false;
        // Builds a throwaway widget of the kind with the same font rules as a real dialog and asks
        // it for its size. This way the theme's borders and paddings are included, which measuring
        // the text alone would miss.
        m_thread->Run([&] {
            DialogTemplate layout;
            layout.fontName = font;
            layout.fontPoints = points;
            GtkCssProvider* provider = FontProvider(layout);
            GtkWidget* widget = nullptr;
            // The mnemonic mark is removed because it takes up no room of its own: "&Save" is
            // measured as "Save".
            std::string shown = ShownText(text, (style & kControlNoPrefix) != 0, 0);
            switch (kind) {
                case ControlKind::Text:
                    widget = gtk_label_new(shown.c_str());
                    break;
                case ControlKind::Button:
                    widget = gtk_button_new_with_label(shown.c_str());
                    break;
                case ControlKind::CheckBox:
                    widget = gtk_check_button_new_with_label(shown.c_str());
                    break;
                case ControlKind::RadioButton:
                    widget = gtk_radio_button_new_with_label(nullptr, shown.c_str());
                    break;
                case ControlKind::GroupBox:
                    widget = gtk_frame_new(shown.c_str());
                    break;
                case ControlKind::Edit:
                    widget = gtk_entry_new();
                    // An entry normally asks for room for many characters. With one character the
                    // result is close to the smallest usable field; the text plays no part for
                    // this kind.
                    gtk_entry_set_width_chars(GTK_ENTRY(widget), 1);
                    break;
                case ControlKind::DropDownList: {
                    widget = gtk_combo_box_text_new();
                    size_t start = 0;
                    // The list is filled with its entries, split as in ShowText, because its width
                    // depends on them.
                    for (;;) {
                        size_t end = text.find('\n', start);
                        gtk_combo_box_text_append_text(
                            GTK_COMBO_BOX_TEXT(widget),
                            text.substr(start, end == std::string::npos ? end : end - start)
                                .c_str());
                        if (end == std::string::npos) {
                            break;
                        }
                        start = end + 1;
                    }
                    break;
                }
                case ControlKind::ScrollBar:
                    widget = gtk_scale_new(GTK_ORIENTATION_HORIZONTAL, nullptr);
                    gtk_scale_set_draw_value(GTK_SCALE(widget), FALSE);
                    break;
                case ControlKind::ProgressBar:
                    widget = gtk_progress_bar_new();
                    break;
                case ControlKind::Icon:
                    break;
            }
            // An icon has no widget here, so it is reported as not measured and the sizes stay
            // untouched.
            if (widget != nullptr) {
                // The widget is never put into a container that would own it, so its floating
                // reference is taken over here and released after the destruction.
                g_object_ref_sink(widget);
                ApplyProvider(widget, provider);
                if (GTK_IS_BIN(widget)) {
                    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget))) {
                        ApplyProvider(child, provider);
                    }
                }
                gtk_widget_show_all(widget);  // hidden widgets ask for nothing
                GtkRequisition minimum, natural;
                // The natural size is used, not the minimum: it is the size at which a text is
                // shown without being cut short.
                gtk_widget_get_preferred_size(widget, &minimum, &natural);
                *width = natural.width;
                *height = natural.height;
                gtk_widget_destroy(widget);
                g_object_unref(widget);
                measured = true;
            }
            if (provider != nullptr) {
                g_object_unref(provider);
            }
        });
        return measured;
    }

    bool SaveScreen(const std::string& path) override {
        bool saved = false;
        m_thread->Run([&] {
            // The root window covers the whole screen, so the picture includes windows of other
            // programs as well.
            GdkWindow* root = gdk_get_default_root_window();
            if (root == nullptr) {
                return;
            }
            GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                            gdk_window_get_height(root));
            if (picture == nullptr) {
                return;
            }
            saved = gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr) != FALSE;
            g_object_unref(picture);
        });
        return saved;
    }

    bool ActivateWindow(const char* title, const std::string& windowClass) override;

private:
    // Not owned: the thread is kept until the process exits and is shared by all windows of the
    // backend.
    GtkThread* const m_thread;
};

#ifdef GDK_WINDOWING_X11
// The title of a window: the desktop's UTF-8 name, else the classic one.
std::string WindowTitle(Display* x, Window window) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    // The length is counted in units of 32 bits, so 1024 fetches up to 4096 bytes of the title.
    // When the property is missing, the call can still succeed with no data, hence the test for
    // null; format 8 means plain bytes.
    if (XGetWindowProperty(x, window, XInternAtom(x, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(x, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 8) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    // Data in an unexpected format still belongs to the caller and is released before the second
    // attempt.
    if (data != nullptr) {
        XFree(data);
    }
    char* name = nullptr;
    if (XFetchName(x, window, &name) != 0 && name != nullptr) {
        title = name;
        XFree(name);
    }
    return title;
}

// A shown top-level window of that class (its instance or class name) and
// title, looking through the frames that a window manager adds.
Window FindTopLevel(Display* x, Window parent, const char* title, const std::string& windowClass,
                    int depth) {
    Window root, up;
    Window* children = nullptr;
    unsigned int count = 0;
    // The window may have disappeared since it was listed, in which case the query fails and there
    // is nothing to search.
    if (XQueryTree(x, parent, &root, &up, &children, &count) == 0) {
        return 0;
    }
    Window found = 0;
    // X lists children from the bottom to the top, so counting down finds the topmost match first.
    // The decrement inside the condition is right for the unsigned index: a count of 3 visits 2, 1
    // and 0, and a count of 0 visits none.
    for (unsigned int i = count; i-- > 0 && found == 0;) {  // topmost first
        Window child = children[i];
        XWindowAttributes attributes;
        if (XGetWindowAttributes(x, child, &attributes) == 0 ||
            attributes.map_state != IsViewable) {
            continue;
        }
        XClassHint hint{};
        // A window with a class belongs to a program. One without it is taken for a window
        // manager's frame and searched further below.
        if (XGetClassHint(x, child, &hint) != 0) {
            bool classMatches = (hint.res_name != nullptr && windowClass == hint.res_name) ||
                                (hint.res_class != nullptr && windowClass == hint.res_class);
            // The two names are separate allocations, and either may be missing.
            if (hint.res_name != nullptr) {
                XFree(hint.res_name);
            }
            if (hint.res_class != nullptr) {
                XFree(hint.res_class);
            }
            if (classMatches && (title == nullptr || WindowTitle(x, child) == title)) {
                found = child;
            }
            continue;  // a client window: its children are its own
        }
        // Limits the search through nested frames: it starts with depth 0 at the root's children
        // and goes down to depth 3, so four levels are looked at.
        if (depth < 3) {
            found = FindTopLevel(x, child, title, windowClass, depth + 1);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}
#endif

bool GtkBackend::ActivateWindow(const char* title, const std::string& windowClass) {
    bool found = false;
#ifdef GDK_WINDOWING_X11
    m_thread->Run([&] {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
            return;
        }
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        // Windows of other programs can vanish between being listed and being used. The trap keeps
        // the resulting X errors from ending this process.
        gdk_x11_display_error_trap_push(display);
        Window root = DefaultRootWindow(x);
        Window window = FindTopLevel(x, root, title, windowClass, 0);
        if (window != 0) {
            // The desktop's activation request, and a raise and the focus for
            // a display without a window manager.
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;  // from a pager: honoured at once
            event.xclient.data.l[1] = CurrentTime;
            // Such requests go to the root window with these two masks, because that is where a
            // window manager listens for them.
            XSendEvent(x, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            XRaiseWindow(x, window);
            XSetInputFocus(x, window, RevertToParent, CurrentTime);
            // Waits until the server has processed the requests, so they have taken effect there
            // when Run returns.
            XSync(x, False);
            // Reports that a window was found and asked to come forward; whether the window
            // manager complied is not checked.
            found = true;
        }
        gdk_x11_display_error_trap_pop_ignored(display);
    });
#else
    (void)title;
    (void)windowClass;
#endif
    return found;
}

}  // namespace

// The first call starts the GTK thread. The backend only borrows the thread, so destroying the
// backend leaves it running, and a later call gets a new backend on the same thread.
std::unique_ptr<DialogBackend> OpenGtkDialogBackend() {
    GtkThread* thread = GtkThread::Get();
    if (thread == nullptr) {
        return nullptr;
    }
    return std::make_unique<GtkBackend>(thread);
}

}  // namespace Platform
