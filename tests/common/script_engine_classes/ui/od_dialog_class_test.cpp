// "Window" and "Dialog" on the scripted dialog service: dialogs built by
// scripts, answered as the test tells, with their events in script methods;
// the message box and the choosers; owner windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/environment/environment_test_support.h"
#include "common/graphics/window/mgl_abstract_window.h"
#include "common/script_engine_classes/engine_script_machine.h"
#include "common/script_engine_classes/od_debug_report.h"
#include "common/script_engine_classes/ui/od_dialog_class.h"
#include "common/script_engine_classes/ui/od_window_class.h"
#include "common/system/s_system_info.h"
#include "platform/core/debug_output.h"
#include "platform/ui/dialog_script.h"
#include "platform/ui/message_box.h"
#include "support/scoped_environment.h"

using EngineScriptTest::EngineScriptMachine;

namespace {

// A window that is no dialog (as a WindowSprite's is): its handle is a
// marker the message box's owner resolver hands on.
class MarkerWindow : public MirelGL::MGLAbstractWindow {
public:
    // The mouse and render overrides are only there to make the class concrete; the message box
    // test uses nothing but the handle.
    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    MirelGL::MGLRenderContext* GetRenderContext(uint32_t) override { return nullptr; }
    void ReleaseRenderContext(MirelGL::MGLRenderContext*) override {}
    VSLObject* GetRenderDevice() override { return nullptr; }
    // The address is not null and belongs to this object alone, so a recorded owner equal to it
    // can only have come from this window. The value stored in m_marker plays no part.
    void* GetWindowHandle() override { return &m_marker; }
    int m_marker = 0;
};

// Installed as the message box's owner resolver. A null window gives a null owner, which is what
// the test expects of boxes called without one.
void* ResolveMarker(MirelGL::MGLAbstractWindow* pWindow) {
    return pWindow != nullptr ? pWindow->GetWindowHandle() : nullptr;
}

class DialogScripts : public EnvironmentTestSupport::ScriptedService {
protected:
    // The variable is set by a member of the fixture, and the test framework builds a new fixture
    // for each test, so it is in place before a test body creates its machine.
    DialogScripts() : m_window("QGX_WINDOW_BACKEND", "headless") {}
    qgx_test::ScopedEnvironmentVariable m_window;
};

// The dialog the cases share: a text, an edit, a check box, a progress bar,
// and OK and Cancel buttons (controls 100 to 105).
constexpr const char* kItems =
    "Dialog.ElementInfo[] items = new Dialog.ElementInfo[6];\n"
    "items[0] = new Dialog.ElementInfo(\"label\", Dialog.itemText, 0, 0, 0, \"Name\");\n"
    "items[1] = new Dialog.ElementInfo(\"name\", Dialog.itemEdit, Dialog.flagEndOfLine);\n"
    "items[2] = new Dialog.ElementInfo(\"check\", Dialog.itemCheck, Dialog.flagEndOfLine, 0, 0,\n"
    "                                  \"Check\");\n"
    "items[3] = new Dialog.ElementInfo(\"bar\", Dialog.itemProgress, Dialog.flagEndOfLine, 0, 0,\n"
    "                                  null, 5, 0, 10);\n"
    "items[4] = new Dialog.ElementInfo(\"ok\", Dialog.itemButton, Dialog.flagPositiveButton, 0,\n"
    "                                  0, \"OK\");\n"
    "items[5] = new Dialog.ElementInfo(\"cancel\", Dialog.itemButton,\n"
    "                                  Dialog.flagNegativeButton, 0, 0, \"Cancel\");\n"
    "class Ask extends Dialog {\n"
    "  boolean refuse = false; boolean keepOpen = false; int cancels = 0; int inits = 0;\n"
    "  void onInitDialog() { inits++; }\n"
    "  boolean onCancel() { cancels++; boolean k = keepOpen; keepOpen = false; return k; }\n"
    "  boolean onItemCallback(Dialog.ElementInfo item, int code) {\n"
    "    emit(\"item\", item.strID, item.type, item.nFlags, item.strText, code);\n"
    "    return refuse;\n"
    "  }\n"
    "}\n"
    "Ask dlg = new Ask(); dlg.setCustomItems(items); dlg.setCaption(\"Ask\");\n";

}  // namespace

TEST_F(DialogScripts, ButtonsCallbacksAndCancel) {
    // One row of the table: act queues the user's answers, script is appended to kItems, and lines
    // is all the script must emit, in order.
    struct Case {
        const char* pszName;
        void (*act)(Platform::DialogScript&);
        std::string script;
        std::vector<std::string> lines;
    };
    // A control's number is 100 plus its index in items, so 104 is OK and 105 is Cancel. "item ok
    // 3 256 OK 1" reads as id, type, flags, text and code, where code 1 is a press. In the second
    // case the refused press leaves the dialog open with no answers queued; it is then cancelled,
    // which gives result 1 and one onCancel call.
    const std::vector<Case> cases = {
        {"a positive button ends with 0",
         [](Platform::DialogScript& s) { s.Press(104); },
         "emit(dlg.doModal(), dlg.inits, dlg.cancels);\n",
         {"item ok 3 256 OK 1", "0 1 0"}},
        {"unless onItemCallback returns true for it",
         [](Platform::DialogScript& s) { s.Press(104); },
         "dlg.refuse = true; emit(dlg.doModal(), dlg.cancels);\n",
         {"item ok 3 256 OK 1", "1 1"}},
        {"a negative button ends with 1",
         [](Platform::DialogScript& s) { s.Press(105); },
         "emit(dlg.doModal());\n",
         {"item cancel 3 512 Cancel 1", "1"}},
        {"onCancel true keeps the dialog open, false ends it with 1",
         [](Platform::DialogScript& s) {
             // onCancel returns keepOpen and clears it, so the first cancel returns true and the
             // dialog stays. The second returns false and ends it, hence "1 2": result 1 after two
             // calls.
             s.Cancel();
             s.Cancel();
         },
         "dlg.keepOpen = true; emit(dlg.doModal(), dlg.cancels);\n",
         {"1 2"}},
        {"a value change reaches onItemCallback with code 2 and is read back",
         [](Platform::DialogScript& s) {
             // Both changes come before the press because the press ends the dialog. The script's
             // emit evaluates doModal first, so the getters read the values after the dialog has
             // closed. An id that no item has reads as 0 and as an empty string.
             s.Type(101, "42");
             s.SetValue(102, 1);
             s.Press(104);
         },
         "emit(dlg.doModal(), dlg.getInputIntegerAs(\"name\"), dlg.getInputStringAs(\"name\"),\n"
         "     dlg.getInputIntegerAs(\"check\"), dlg.getInputIntegerAs(\"nothing\"),\n"
         "     \"[\" + dlg.getInputStringAs(\"nothing\") + \"]\");\n",
         {"item name 2 1 42 2", "item check 4 1 Check 2", "item ok 3 256 OK 1", "0 42 42 1 0 []"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Drops the answers and transcript of the case before, so a leftover answer cannot reach
        // this one.
        script.Reset();
        // The answers must be queued before Run, because doModal uses them up while the script is
        // running.
        c.act(script);
        // Each case needs its own machine, since kItems declares the same variables and the class
        // Ask every time.
        EngineScriptMachine machine;
        machine.ClearLines();
        // Run returns the error text, so an empty string means that the script ran to its end.
        EXPECT_EQ(machine.Run(std::string(kItems) + c.script), "");
        EXPECT_EQ(machine.Lines(), c.lines) << script.Transcript();
    }
}

TEST_F(DialogScripts, ItemsShownAndChanged) {
    EngineScriptMachine machine;
    script.Reset();
    // The only answer: it closes the dialog once the changed items have been shown.
    script.Press(104);
    // All setters run before doModal, so they change the stored items. An integer set on a text
    // item becomes its text, a string set on the progress bar is dropped, and ids that no item has
    // do nothing.
    ASSERT_EQ(
        machine.Run(std::string(kItems) +
                    "dlg.setItemStringAs(\"check\", \"Checked\");\n"
                    "dlg.setItemStringAs(\"bar\", \"ignored\");\n"
                    "dlg.setItemIntegerAs(\"label\", 123);\n"
                    "dlg.setItemIntegerAs(\"bar\", 7);\n"
                    "dlg.setItemStringAs(\"nothing\", \"x\"); dlg.setItemIntegerAs(\"x\", 1);\n"
                    "emit(dlg.getInputStringAs(\"label\"), dlg.getInputIntegerAs(\"bar\"),\n"
                    "     \"[\" + dlg.getInputStringAs(\"bar\") + \"]\");\n"
                    "emit(dlg.doModal());\n"),
        "");
    EXPECT_EQ(machine.Lines(), (std::vector<std::string>{"123 7 []", "item ok 3 256 OK 1", "0"}));
    const std::string transcript = script.Transcript();
    // The transcript proves that the changes reached the shown controls and not just the getters:
    // the bar starts at 5 in kItems and is shown at 7 in its range 0 to 10. The match stops before
    // the two buttons.
    EXPECT_NE(transcript.find("show 1100 \"Ask\" depth 1: text 100 \"123\" | edit 101 \"\" | "
                              "check 102 \"Checked\" =0 | progress 103 \"\" 0..10=7"),
              std::string::npos)
        << transcript;
}

TEST_F(DialogScripts, EmptyAndNullItems) {
    EngineScriptMachine machine;
    // No answer is queued, so both dialogs meet the end of the input and close as cancelled, with
    // result 1.
    script.Reset();
    // An array of length 0 is accepted and shows a dialog without controls. The null in two[0] is
    // skipped, and the later setCustomItems(null) leaves the items as they were, which is why "t"
    // can still be read.
    ASSERT_EQ(
        machine.Run("Dialog d = new Dialog(); d.setCustomItems(new Dialog.ElementInfo[0]);\n"
                    "emit(d.doModal());\n"
                    "Dialog.ElementInfo[] two = new Dialog.ElementInfo[2];\n"
                    "two[1] = new Dialog.ElementInfo(\"t\", Dialog.itemText, 0, 0, 0, \"T\");\n"
                    "d.setCustomItems(two); d.setCustomItems(null);\n"
                    "emit(d.doModal(), d.getInputStringAs(\"t\"));\n"),
        "");
    EXPECT_EQ(machine.Lines(), (std::vector<std::string>{"1", "1 T"}));
    // The whole transcript is compared. The text gets number 100 although it stands at index 1, so
    // a null entry uses up no control number.
    EXPECT_EQ(script.Transcript(),
              "show 1100 \"\" depth 1:\n"
              "closed input 1100\n"
              "end 1100 -> 1\n"
              "show 1100 \"\" depth 1: text 100 \"T\"\n"
              "closed input 1100\n"
              "end 1100 -> 1\n");
}

// endDialog and enableItemAs act on the shown dialog: from onInitDialog the
// script disables OK (a press of it is refused) and ends with its own code.
TEST_F(DialogScripts, EndDialogAndEnableItemWhileShown) {
    EngineScriptMachine machine;
    script.Reset();
    script.Press(104);
    // The calls made before doModal have no effect on the later run: the result is the 2 from
    // onInitDialog and not the 5. Ends derives from Dialog and not from Ask, so no callback of Ask
    // adds a line.
    ASSERT_EQ(machine.Run(std::string(kItems) +
                          "class Ends extends Dialog {\n"
                          "  void onInitDialog() { enableItemAs(\"ok\", false); endDialog(2); }\n"
                          "}\n"
                          "Ends e = new Ends(); e.setCustomItems(items);\n"
                          "e.enableItemAs(\"ok\", false); e.endDialog(5);\n"
                          "emit(e.doModal());\n"),
              "");
    EXPECT_EQ(machine.Lines(), std::vector<std::string>{"2"});
    const std::string transcript = script.Transcript();
    // Disabling is checked in the transcript as well, because the result 2 would be the same if
    // only endDialog had worked. The line names the window, the control and the new state 0.
    EXPECT_NE(transcript.find("enable 1100 104 0\n"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("end 1100 -> 2\n"), std::string::npos) << transcript;
}

TEST_F(DialogScripts, ElementInfoConstructorsAndExtension) {
    EngineScriptMachine machine;
    // Numbers are cut to 32 bits and come back sign-extended: 0x1FFFFFFFF keeps its low half
    // 0xFFFFFFFF and reads as -1, and 0x80000000 reads as -2147483648. A null text becomes an
    // empty string.
    ASSERT_EQ(machine.Run("Dialog.ElementInfo a = new Dialog.ElementInfo();\n"
                          "emit(\"[\" + a.strID + \"]\", a.type, a.nFlags, a.maxRange);\n"
                          "Dialog.ElementInfo b = new Dialog.ElementInfo(\"id\", 0x1FFFFFFFF,\n"
                          "    0xFFFFFFFF, 3, 4, null, -1, 0x80000000, 9);\n"
                          "emit(b.strID, b.type, b.nFlags, b.optFlags, b.nMinWidth,\n"
                          "     \"[\" + b.strText + \"]\", b.nValue, b.minRange, b.maxRange);\n"
                          "emit(Dialog.flagNeutralButton == Dialog.flagMaskTypeButton,\n"
                          "     Dialog.msgboxResultUser, Dialog.itemDropDownList,\n"
                          "     Dialog.flagArrangeCol4, Dialog.editboxStylePassword);\n"),
              "");
    EXPECT_EQ(machine.Lines(),
              (std::vector<std::string>{"[] 0 0 0", "id -1 -1 3 4 [] -1 -2147483648 9",
                                        "true 7 9 32768 4"}));
    // The way back out: nFlags, optFlags and nMinWidth zero-extended, the
    // others sign-extended.
    Ondrel::ODContext* pContext = machine.Context();
    // Each number is negative or has its top bit set, since only such values show which extension
    // a field gets. The same 0xFFFFFFFF comes out as -1 from type and as 4294967295 from flags.
    SSystem::SCustomDialog::ELEMENT_INFO item{};
    item.id = u"x";
    item.type = 0xFFFFFFFF;
    item.flags = 0xFFFFFFFF;
    item.options = 0x80000000;
    item.minWidth = -1;
    item.value = -2;
    item.minimum = -3;
    item.maximum = -4;
    Ondrel::ODObject* pInfo = pContext->NewObject(u"Dialog.ElementInfo");
    ASSERT_NE(pInfo, nullptr);
    Ondrel::ODDialogClass::WriteElementInfo(pContext, item, pInfo);
    // The new object is handed to the machine under a name so that script code can read its
    // fields. It is not released here, unlike the objects the other tests get from EvaluateText.
    machine.Define(u"info", pInfo);
    // Removes the three lines of the first script, so that the last comparison sees the info line
    // alone.
    machine.ClearLines();
    ASSERT_EQ(
        machine.Run("emit(info.strID, info.type, info.nFlags, info.optFlags, info.nMinWidth,\n"
                    "     info.nValue, info.minRange, info.maxRange);\n"),
        "");
    EXPECT_EQ(machine.Lines(),
              std::vector<std::string>{"x -1 4294967295 2147483648 4294967295 -2 -3 -4"});
}

TEST_F(DialogScripts, MessageBoxesChoosersAndOwners) {
    // Declared before the machine and so destroyed after it; the script's wnd refers to this
    // object for as long as the machine lives.
    MarkerWindow window;
    // The resolver is a global setting, so the previous one is kept and put back near the end for
    // the tests that follow.
    SSystem::MessageBoxOwnerResolver pfnPrevious =
        SSystem::SetMessageBoxOwnerResolver(&ResolveMarker);
    EngineScriptMachine machine;
    machine.DefineNative(u"wnd", u"Window", &window, false);
    script.Reset();
    // Message boxes and choosers take their answers in the order queued. The first three box
    // answers go to the script's calls and the fourth to the direct call of the native further
    // down.
    script.Answer(Platform::kIdNo);
    script.Answer(Platform::kIdOk);
    script.Answer(Platform::kIdOk);
    script.Answer(Platform::kIdOk);
    // The cancelled open chooser returns 1 and also empties the path, so the "old" the script put
    // there comes back as "[]".
    script.CancelChooser();
    script.ChooseFile("/tmp/chosen.png");
    script.ChooseFile("/tmp/folder");
    // Filters come in pairs of a name and a list of extensions separated by semicolons. The path
    // variable is an output: each chooser call overwrites it.
    ASSERT_EQ(
        machine.Run("emit(Dialog.messageBox(\"q\", \"c\", Dialog.msgboxStyleYesNo));\n"
                    "emit(Dialog.messageBox(\"plain\", null, 9));\n"
                    "emit(Dialog.messageBox(\"owned\", \"w\", 0, wnd));\n"
                    "String path = \"old\";\n"
                    "emit(Dialog.browseOpenFile(path), \"[\" + path + \"]\");\n"
                    "String[] filters = new String[2]; filters[0] = \"Images\";\n"
                    "filters[1] = \"png;jpg\";\n"
                    "emit(Dialog.browseSaveFile(path, \"Save\", null, filters, 0, wnd), path);\n"
                    "emit(Dialog.browseDirectory(path, \"Folder\"), path);\n"),
        "");
    // A String where a Window is expected cannot pass the prototype: the
    // native itself is called with one.
    Ondrel::ODContext* pContext = machine.Context();
    // Fetches the function object as a script value. It may be a reference, hence the Dereference
    // before the cast.
    Ondrel::ODObject* pFunction = pContext->EvaluateText(u"Dialog.messageBox", nullptr, nullptr);
    auto* pMessageBox = pFunction != nullptr
                            ? vslDynamicCast<Ondrel::ODFunctionObject>(pFunction->Dereference())
                            : nullptr;
    ASSERT_NE(pMessageBox, nullptr);
    // Exactly one prototype is required, because the code below takes prototype 0 as the function
    // that scripts reach.
    ASSERT_EQ(pMessageBox->GetPrototypeCount(), 1u);
    Ondrel::ODObject* apArgs[4] = {Ondrel::odNewString(pContext, SSystem::SString(u"string")),
                                   Ondrel::odNewString(pContext, SSystem::SString(u"s")),
                                   Ondrel::odNewInteger(pContext, 0),
                                   Ondrel::odNewString(pContext, SSystem::SString(u"wnd"))};
    const Ondrel::ODFunctionPrototype* pPrototype = pMessageBox->GetPrototype(0);
    // Calling the native through its pointer skips the check of argument types that a script call
    // goes through, so the string really arrives in the window's place.
    Ondrel::ODObject* pResult =
        pPrototype->m_pfnNative(pContext, pPrototype->m_pUserData, nullptr, apArgs, 4);
    EXPECT_EQ(ScriptMachineTest::TextOf(pResult), "0");
    // The test owns the result and the four arguments it created and releases them itself, as no
    // script call does it here.
    pContext->ReleaseObject(pResult);
    for (Ondrel::ODObject* pArg : apArgs) {
        pContext->ReleaseObject(pArg);
    }
    // Released last, because pMessageBox and pPrototype were both reached through this object.
    pContext->ReleaseObject(pFunction);
    SSystem::SetMessageBoxOwnerResolver(pfnPrevious);
    EXPECT_EQ(machine.Lines(), (std::vector<std::string>{"3", "0", "0", "1 []", "0 /tmp/chosen.png",
                                                         "0 /tmp/folder"}));
    const std::vector<Platform::ScriptedRecord> records = script.Records();
    std::vector<Platform::ScriptedRecord> boxes;
    // The records can hold other kinds of dialog too, so the boxes are picked out first and the
    // indexes below follow the order of the box calls.
    for (const Platform::ScriptedRecord& r : records) {
        if (r.kind == Platform::ScriptedRecord::Kind::MessageBox) {
            boxes.push_back(r);
        }
    }
    // Three boxes from the script and one from the direct call.
    ASSERT_EQ(boxes.size(), 4u);
    // The yes/no style brings the question icon with it, although the script asked only for the
    // buttons.
    EXPECT_EQ(boxes[0].type, Platform::kMbYesNo | Platform::kMbIconQuestion);
    EXPECT_EQ(boxes[1].type, 0u);  // a plain OK box without icon
    EXPECT_EQ(boxes[0].ownerWindow, nullptr);
    EXPECT_EQ(boxes[2].ownerWindow, &window.m_marker);  // the window is the owner
    EXPECT_EQ(boxes[3].ownerWindow, nullptr);           // a String is no window
    const std::string transcript = script.Transcript();
    // The extensions "png;jpg" reach the chooser as two patterns, "*.png *.jpg", under the name of
    // the pair.
    EXPECT_NE(transcript.find("[Images: *.png *.jpg]"), std::string::npos) << transcript;
}

// A value of another class is no window; a Dialog is one.
TEST_F(DialogScripts, WindowResolution) {
    EngineScriptMachine machine;
    // The assignment to a Window variable runs without error only because Dialog derives from
    // Window.
    ASSERT_EQ(machine.Run("Dialog d = new Dialog(); Window w = d; emit(w != null);\n"), "");
    // EvaluateText gives the test an object it must release, so pDialog is held until the checks
    // on its window are done.
    Ondrel::ODObject* pDialog = machine.Context()->EvaluateText(u"d", nullptr, nullptr);
    ASSERT_NE(pDialog, nullptr);
    MirelGL::MGLAbstractWindow* pWindow = Ondrel::ODWindowClass::ResolveWindow(pDialog);
    ASSERT_NE(pWindow, nullptr);
    // Shows that the dialog resolves to the window made for dialogs and not to some other window
    // class.
    EXPECT_NE(vslDynamicCast<Ondrel::ODDialogWindow>(pWindow), nullptr);
    EXPECT_EQ(pWindow->GetWindowHandle(), nullptr);  // not shown
    machine.Context()->ReleaseObject(pDialog);
    Ondrel::ODObject* pText = machine.Context()->EvaluateText(u"\"x\"", nullptr, nullptr);
    EXPECT_EQ(Ondrel::ODWindowClass::ResolveWindow(pText), nullptr);
    EXPECT_EQ(Ondrel::ODWindowClass::ResolveWindow(nullptr), nullptr);
    machine.Context()->ReleaseObject(pText);
    // The classes' places: Window after UsageMatcher, Dialog after
    // HttpInputStream; Dialog derives from Window.
    Ondrel::ODClass* pDialogClass = machine.Context()->FindClass(u"Dialog");
    ASSERT_NE(pDialogClass, nullptr);
    ASSERT_NE(pDialogClass->m_pBaseClass, nullptr);
    EXPECT_EQ(pDialogClass->m_pBaseClass, machine.Context()->FindClass(u"Window"));
    // Built with 0x01 in place of the default argument, the machine lacks both classes, so their
    // presence depends on that argument.
    EngineScriptMachine without(0x01);
    EXPECT_EQ(without.Context()->FindClass(u"Window"), nullptr);
    EXPECT_EQ(without.Context()->FindClass(u"Dialog"), nullptr);
}

// A callback that throws ends quietly, and the dialog's later events still
// run their callbacks; the debug channel names the place once.
TEST_F(DialogScripts, CallbackExceptionsEndQuietlyAndAreReported) {
    // The sink is a plain function pointer with a context, so the function is static and gets the
    // vector to fill through pContext.
    struct Capture {
        static void Sink(void* pContext, const char* pszText) {
            static_cast<std::vector<std::string>*>(pContext)->emplace_back(pszText);
        }
    };
    std::vector<std::string> texts;
    // A place is reported once, so a report remembered from earlier could hide the one expected
    // here.
    Ondrel::odForgetDebugReports();
    void* pPreviousContext = nullptr;
    // Hands back the previous sink and its context; both are needed to restore it after the run.
    const Platform::DebugOutputSink previous =
        Platform::SetDebugOutputSink(&Capture::Sink, &texts, &pPreviousContext);
    script.Reset();
    // Two edits and a press make three callbacks. The first two throw and the dialog goes on; the
    // third returns false, so OK ends it with 0.
    script.Type(101, "4");
    script.Type(101, "5");
    script.Press(104);
    EngineScriptMachine machine;
    machine.ClearLines();
    EXPECT_EQ(machine.Run(std::string(kItems) +
                          "class Throwy extends Ask {\n"
                          "  int n = 0;\n"
                          "  boolean onItemCallback(Dialog.ElementInfo item, int code) {\n"
                          "    n++;\n"
                          "    emit(\"event\", n, item.strID);\n"
                          "    if (n < 3) { throw \"typed \" + n; }\n"
                          "    return false;\n"
                          "  }\n"
                          "}\n"
                          "Throwy t = new Throwy(); t.setCustomItems(items);\n"
                          "emit(t.doModal(), t.n);\n"),
              "");
    // Restored before the checks, so the sink no longer points at the local vector when the test
    // ends.
    Platform::SetDebugOutputSink(previous, pPreviousContext);
    EXPECT_EQ(machine.Lines(),
              (std::vector<std::string>{"event 1 name", "event 2 name", "event 3 ok", "0 3"}))
        << script.Transcript();
    std::vector<std::string> reports;
    // Other debug text may arrive too, so only lines with "ignored: " count. The folder is cut by
    // searching back from ".od:" to the slash before it, which leaves "s0.od:27: ..." wherever the
    // script is stored.
    for (const std::string& text : texts) {
        if (text.find("ignored: ") != std::string::npos) {
            // The text after the script's folder.
            reports.push_back(text.substr(text.rfind('/', text.find(".od:")) + 1));
        }
    }
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "s0.od:27: exception in Throwy.onItemCallback, ignored: typed 1\n"}));
}
