// Building a skin page of 200 controls and painting it once, at 1280 x 720:
// 20 rows of ten controls (an image, a rectangle, a framed panel, a label,
// a two-line marked-up text, an edit box, a progress bar, a push button, a
// radio button and a scroll bar), with Japanese texts in Noto Sans CJK JP at
// 16 pixels. The skin (images decoded, styles and the page read) is loaded
// once; each iteration builds the page through the skin manager, paints it
// into a 1280 x 720 ARGB image through the software paint context and
// deletes it. Beside it GTK 3 makes the same 200 widgets (GtkImage of the
// same pixels, GtkDrawingArea filled in its draw handler, GtkFrame, GtkLabel,
// GtkLabel with the same Pango markup, GtkEntry, GtkProgressBar, GtkButton,
// GtkRadioButton, GtkScrollbar) at the same places in a GtkFixed of an
// offscreen window, allocates them, draws the window into a 1280 x 720
// cairo image and destroys it; its settings name the same face and size.
// GTK needs a display: the benchmarks start their own Xvfb and are skipped
// without one (only GTK's side uses it). BM_SkinPageBuild/-1 is the whole
// page; /0 to /9 build only one column's kind (20 controls) each, the share
// of each kind. One thread on both sides; both
// allocate through the C heap. Font caches are warm on both sides.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/sprite/mglx_skin_manager.h"
#include "common/sprite/mglx_sprite_formed.h"
#include "common/image/mgl_image.h"
#include "common/image/paint/mgl_paint_context.h"
#include "mglx_skin_test_support.h"
#include "platform/io/child_process.h"
#include "support/artefact_png.h"

namespace {

constexpr int kPageBenchColumns = 10, kPageBenchRows = 20;
constexpr int kPageBenchWidth = 1280, kPageBenchHeight = 720;
constexpr int kPageBenchCellW = 128, kPageBenchCellH = 36;

const char* const kPageBenchLabels[] = {"ねこのページ", "なまえ", "はい", "いいえ", "つぎへ"};
const char kPageBenchMessage[] =
    "わがはいは<font body_argb=\"ffffc040\">ねこ</font>である。<br/>なまえは"
    "<a href=\"https://example.org/\">まだない</a>。";
const char kPageBenchPango[] =
    "わがはいは<span foreground=\"#ffc040\">ねこ</span>である。\nなまえは"
    "<span underline=\"single\">まだない</span>。";

// The pixels of the atlas both sides show pieces of: 64 x 32.
std::vector<uint32_t> PageBenchAtlas() {
    std::vector<uint32_t> v(64 * 32);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            const bool bEdge = x % 16 == 0 || y % 16 == 0;
            v[static_cast<size_t>(y) * 64 + x] =
                bEdge ? 0xFFF0F0F0
                      : 0xFF000000 | uint32_t(x * 4) << 16 | uint32_t(y * 8) << 8 | 0x60;
        }
    }
    return v;
}

// The page's index; with nKindOnly from 0 to 9 only the 20 controls of
// that column are written.
std::string PageBenchIndex(int nKindOnly) {
    std::string index =
        "<skin><resource><image id=\"atlas\" src=\"atlas.png\"/></resource><declare_style>"
        "<style id=\"label\"><font face=\"Noto Sans CJK JP\" size=\"16\"/>"
        "<text color=\"0xFFFFFFFF\"/></style>"
        "<style id=\"message\"><font face=\"Noto Sans CJK JP\" size=\"16\"/>"
        "<text color=\"0xFFFFFFFF\"/></style>"
        "<style id=\"edit\"><font face=\"Noto Sans CJK JP\" size=\"16\"/>"
        "<edit flags=\"single_line\" caret_interval=\"0\"/></style>"
        "<style id=\"frame\"><image upper_left=\"atlas:RECT(0,0,4,4)\" "
        "upper=\"atlas:RECT(4,0,4,4)\" upper_right=\"atlas:RECT(8,0,4,4)\" "
        "left=\"atlas:RECT(0,4,4,4)\" pane=\"atlas:RECT(4,4,4,4)\" right=\"atlas:RECT(8,4,4,4)\" "
        "under_left=\"atlas:RECT(0,8,4,4)\" under=\"atlas:RECT(4,8,4,4)\" "
        "under_right=\"atlas:RECT(8,8,4,4)\"/></style>"
        "<style id=\"progress\"><arrange type=\"horz\"/><frame left=\"atlas:RECT(16,0,2,8)\" "
        "way=\"atlas:RECT(18,0,4,8)\" right=\"atlas:RECT(22,0,2,8)\"/>"
        "<bar way=\"atlas:RECT(24,0,4,8)\"/></style>"
        "<style id=\"button\"><normal image=\"atlas:RECT(32,0,32,16)\"><arrange align=\"center\" "
        "width=\"100\" height=\"24\"/><font face=\"Noto Sans CJK JP\" size=\"16\"/>"
        "<text color=\"0xFFFFFFFF\"/></normal></style>"
        "<style id=\"radio\"><arrange type=\"radio\"/><normal image=\"atlas:RECT(0,16,16,16)\">"
        "<arrange left=\"18\" width=\"100\" height=\"24\"/>"
        "<font face=\"Noto Sans CJK JP\" size=\"16\"/><text color=\"0xFFFFFFFF\"/></normal></style>"
        "<style id=\"bar\"><arrange type=\"vert\"/><normal bar=\"atlas:RECT(48,16,8,8)\" "
        "column=\"atlas:RECT(56,16,8,16)\"/></style>"
        "</declare_style><window id=\"bench\" width=\"1280\" height=\"720\">";
    for (int i = 0; i < kPageBenchColumns * kPageBenchRows; ++i) {
        const int x = (i % kPageBenchColumns) * kPageBenchCellW;
        const int y = (i / kPageBenchColumns) * kPageBenchCellH;
        const std::string place = " id=\"c" + std::to_string(i) + "\" x=\"" + std::to_string(x) +
                                  "\" y=\"" + std::to_string(y) + "\"";
        const std::string label = kPageBenchLabels[i % 5];
        if (nKindOnly >= 0 && i % kPageBenchColumns != nKindOnly) {
            continue;
        }
        switch (i % kPageBenchColumns) {
            case 0:
                index += "<image" + place + " rsrc=\"atlas:RECT(32,0,32,16)\"/>";
                break;
            case 1:
                index +=
                    "<rectangle" + place + " width=\"120\" height=\"30\" color=\"0xFF305080\"/>";
                break;
            case 2:
                index += "<static_frame" + place + " style=\"frame\" width=\"120\" height=\"30\"/>";
                break;
            case 3:
                index += "<static_text" + place +
                         " style=\"label\" width=\"120\" height=\"30\" text=\"" + label + "\"/>";
                break;
            case 4:
                index += "<smart_text" + place +
                         " style=\"message\" width=\"120\" height=\"34\"><text>" +
                         kPageBenchMessage + "</text></smart_text>";
                break;
            case 5:
                index += "<edit_text" + place +
                         " style=\"edit\" width=\"120\" height=\"30\" text=\"" + label + "\"/>";
                break;
            case 6:
                index += "<progress_bar" + place +
                         " style=\"progress\" width=\"120\"><command><bar pos=\"40\" "
                         "range=\"100\"/></command></progress_bar>";
                break;
            case 7:
                index += "<button" + place +
                         " style=\"button\" width=\"100\" height=\"24\" text=\"" + label + "\"/>";
                break;
            case 8:
                index += "<button" + place +
                         " style=\"radio\" width=\"100\" height=\"24\" group=\"false\" text=\"" +
                         label + "\"/>";
                break;
            default:
                index += "<scroll_bar" + place + " style=\"bar\" width=\"34\"/>";
                break;
        }
    }
    return index + "</window></skin>";
}

void BM_SkinPageBuild(benchmark::State& state) {
    const int nKindOnly = static_cast<int>(state.range(0));
    MirelGL::MGLSkinManager manager;
    if (skin_test::ReadSkin(manager,
                            {{"system.inf", skin_test::TextBytes(PageBenchIndex(nKindOnly))},
                             {"atlas.png", qgx_test::EncodeArtefactPng(PageBenchAtlas(), 64, 32)}},
                            true) != 0) {
        state.SkipWithError("the skin could not be read");
        return;
    }
    MirelGL::MGLImage target;
    target.CreateImage(kPageBenchWidth, kPageBenchHeight, MirelGL::formatARGB, 32, 0, 1, 0);
    size_t nControls = 0;
    for (auto _ : state) {
        std::unique_ptr<MirelGL::MGLSpriteFormed> page(manager.CreateFormedPage(u"bench"));
        if (page == nullptr) {
            state.SkipWithError("the page was not built");
            return;
        }
        nControls = page->GetChildCount();
        MirelGL::MGLPaintContext context;
        page->PrepareFrame();
        page->PreparePaint(0);
        context.AttachTargetImage(&target, nullptr, nullptr);
        context.FillClearTarget(0xFF000000, 0);
        page->Paint(&context, nullptr, 0);
        page->EndPaint(0);
        context.Finish();
        context.DetachTargetImage();
        benchmark::DoNotOptimize(target.GetImageBuffer());
    }
    state.counters["controls"] = static_cast<double>(nControls);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(nControls));
}
// The whole page (-1), then each kind's 20 controls alone (0 to 9, in the
// order of a row) to show where the time goes.
BENCHMARK(BM_SkinPageBuild)->DenseRange(-1, 9)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- GTK 3

bool PageBenchGtkReady() {
    static const bool bReady = [] {
        static Platform::ChildProcess server;
        if (Platform::FindProgram("Xvfb").empty() ||
            !server.StartProgram(
                {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}) ||
            !server.WaitForOutput("\n", 15000)) {
            return false;
        }
        const std::string display = ":" + server.Output().substr(0, server.Output().find('\n'));
        setenv("DISPLAY", display.c_str(), 1);
        if (!gtk_init_check(nullptr, nullptr)) {
            return false;
        }
        g_object_set(gtk_settings_get_default(), "gtk-font-name", "Noto Sans CJK JP 12",
                     "gtk-xft-dpi", 96 * 1024, nullptr);
        return true;
    }();
    return bReady;
}

gboolean PageBenchFillRectangle(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_set_source_rgb(cr, 0x30 / 255.0, 0x50 / 255.0, 0x80 / 255.0);
    cairo_paint(cr);
    return TRUE;
}

void BM_GtkPageBuild(benchmark::State& state) {
    if (!PageBenchGtkReady()) {
        state.SkipWithError("Xvfb or GTK is not available");
        return;
    }
    // The decoded atlas, as the skin keeps it, in cairo's and GdkPixbuf's
    // byte order (R, G, B, A).
    const std::vector<uint32_t> atlas = PageBenchAtlas();
    std::vector<uint8_t> rgba(atlas.size() * 4);
    for (size_t i = 0; i < atlas.size(); ++i) {
        rgba[i * 4 + 0] = static_cast<uint8_t>(atlas[i] >> 16);
        rgba[i * 4 + 1] = static_cast<uint8_t>(atlas[i] >> 8);
        rgba[i * 4 + 2] = static_cast<uint8_t>(atlas[i]);
        rgba[i * 4 + 3] = static_cast<uint8_t>(atlas[i] >> 24);
    }
    GdkPixbuf* pAtlas = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 64, 32,
                                                 64 * 4, nullptr, nullptr);
    GdkPixbuf* pPiece = gdk_pixbuf_new_subpixbuf(pAtlas, 32, 0, 32, 16);
    cairo_surface_t* pSurface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kPageBenchWidth, kPageBenchHeight);
    size_t nControls = 0;
    for (auto _ : state) {
        GtkWidget* pWindow = gtk_offscreen_window_new();
        gtk_window_set_default_size(GTK_WINDOW(pWindow), kPageBenchWidth, kPageBenchHeight);
        GtkWidget* pFixed = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(pWindow), pFixed);
        GSList* pGroup = nullptr;
        nControls = 0;
        for (int i = 0; i < kPageBenchColumns * kPageBenchRows; ++i) {
            const char* pszLabel = kPageBenchLabels[i % 5];
            GtkWidget* p = nullptr;
            switch (i % kPageBenchColumns) {
                case 0:
                    p = gtk_image_new_from_pixbuf(pPiece);
                    break;
                case 1:
                    p = gtk_drawing_area_new();
                    gtk_widget_set_size_request(p, 120, 30);
                    g_signal_connect(p, "draw", G_CALLBACK(PageBenchFillRectangle), nullptr);
                    break;
                case 2:
                    p = gtk_frame_new(nullptr);
                    gtk_widget_set_size_request(p, 120, 30);
                    break;
                case 3:
                    p = gtk_label_new(pszLabel);
                    gtk_widget_set_size_request(p, 120, 30);
                    break;
                case 4:
                    p = gtk_label_new(nullptr);
                    gtk_label_set_markup(GTK_LABEL(p), kPageBenchPango);
                    gtk_label_set_line_wrap(GTK_LABEL(p), TRUE);
                    gtk_widget_set_size_request(p, 120, 34);
                    break;
                case 5:
                    p = gtk_entry_new();
                    gtk_entry_set_text(GTK_ENTRY(p), pszLabel);
                    gtk_widget_set_size_request(p, 120, 30);
                    break;
                case 6:
                    p = gtk_progress_bar_new();
                    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(p), 0.4);
                    gtk_widget_set_size_request(p, 120, -1);
                    break;
                case 7:
                    p = gtk_button_new_with_label(pszLabel);
                    gtk_widget_set_size_request(p, 100, 24);
                    break;
                case 8:
                    p = gtk_radio_button_new_with_label(pGroup, pszLabel);
                    pGroup = gtk_radio_button_get_group(GTK_RADIO_BUTTON(p));
                    gtk_widget_set_size_request(p, 100, 24);
                    break;
                default:
                    p = gtk_scrollbar_new(GTK_ORIENTATION_VERTICAL, nullptr);
                    gtk_widget_set_size_request(p, -1, 34);
                    break;
            }
            gtk_fixed_put(GTK_FIXED(pFixed), p, (i % kPageBenchColumns) * kPageBenchCellW,
                          (i / kPageBenchColumns) * kPageBenchCellH);
            ++nControls;
        }
        gtk_widget_show_all(pWindow);
        gtk_container_check_resize(GTK_CONTAINER(pWindow));
        cairo_t* cr = cairo_create(pSurface);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        gtk_widget_draw(pWindow, cr);
        cairo_destroy(cr);
        cairo_surface_flush(pSurface);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(pSurface));
        gtk_widget_destroy(pWindow);
        while (gtk_events_pending()) {
            gtk_main_iteration_do(FALSE);
        }
    }
    cairo_surface_destroy(pSurface);
    g_object_unref(pPiece);
    g_object_unref(pAtlas);
    state.counters["controls"] = static_cast<double>(nControls);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPageBenchColumns *
                            kPageBenchRows);
}
BENCHMARK(BM_GtkPageBuild)->Unit(benchmark::kMillisecond);

}  // namespace
