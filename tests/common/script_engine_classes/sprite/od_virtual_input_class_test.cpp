// "VirtualInput": counters, queues, tables and key assignment streams as
// scripts run through ondrel_run_engine.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/script_classes/script_class_test_support.h"
#include "support/temp_directory.h"

namespace {

// Events and a line that prints one.
const std::string kInputPrelude =
    "VirtualInput.InputEvent ev(int t, long n, long c, String s) {\n"
    "  VirtualInput.InputEvent e = new VirtualInput.InputEvent();\n"
    "  e.typeDevice = t; e.numDevice = n; e.codeKey = c; e.strCommand = s; return e; }\n"
    "String show(VirtualInput.InputEvent e) {\n"
    "  if (e == null) return \"null\";\n"
    "  return e.typeDevice + \"/\" + e.numDevice + \"/\" + e.codeKey + \"/\" + e.strCommand; }\n"
    "VirtualInput vi = new VirtualInput();\n";

// Writes the text exactly as given and closes the file on return, so a script that opens the path
// afterwards sees the whole content.
void WriteInputFile(const std::string& path, const std::string& text) {
    // Binary mode keeps each "\n" a single byte on platforms that would otherwise expand it to
    // two.
    std::ofstream file(path, std::ios::binary);
    file << text;
}

}  // namespace

// Events name a button as ev(2, joystick, button), but the query methods take the button first and
// the joystick second, with joystick 0 when it is left out. Presses outside the counters are
// ignored without an error and read back as 0 and false. A release ends only the held state: after
// two presses and one release of button 35 the count is still 2 while isJoyButtonPushing is false.
TEST(ODVirtualInputScripts, JoystickCounters) {
    // The two resets differ in what they touch. resetJoyButtonPushed(4) brings the count from 1 to
    // 0 and leaves the button held, giving "true 0"; resetAllJoyButtonPushed also clears the held
    // state, giving "false 0". In the last case the vector over an 8-byte buffer is too short and
    // raises the message in the fourth field, while the "false" printed before it is still
    // expected as output.
    ScriptClassTest::RunScriptCases({
        {"button 35 of joystick 9 is the last counter; button 36 and joystick 10 are out",
         kInputPrelude +
             "vi.pressInputEvent(ev(2, 9, 35, \"\")); vi.pressInputEvent(ev(2, 9, 35, \"\"));\n"
             "print(vi.getJoyButtonPushed(35, 9), vi.isJoyButtonPushing(35, 9));\n"
             "vi.pressInputEvent(ev(2, 9, 36, \"\")); vi.pressInputEvent(ev(2, 10, 1, \"\"));\n"
             "print(vi.getJoyButtonPushed(36, 9), vi.getJoyButtonPushed(1, 10),\n"
             "      vi.isJoyButtonPushing(36, 9), vi.isJoyButtonPushing(1, 10));\n"
             "vi.releaseInputEvent(ev(2, 9, 35, \"\"));\n"
             "print(vi.getJoyButtonPushed(35, 9), vi.isJoyButtonPushing(35, 9));\n",
         "2 true\n0 0 false false\n2 false\n", ""},
        {"resetJoyButtonPushed keeps a held button down; resetAllJoyButtonPushed clears it",
         kInputPrelude + "vi.pressInputEvent(ev(2, 0, 4, \"\")); vi.resetJoyButtonPushed(4);\n"
                         "print(vi.isJoyButtonPushing(4), vi.getJoyButtonPushed(4));\n"
                         "vi.pressInputEvent(ev(2, 0, 4, \"\")); vi.resetAllJoyButtonPushed();\n"
                         "print(vi.isJoyButtonPushing(4), vi.getJoyButtonPushed(4));\n",
         "true 0\nfalse 0\n", ""},
        {"getAnalogJoyPosition needs a 16-byte vector",
         kInputPrelude + "print(vi.getAnalogJoyPosition(new Vector3D4(), 0));\n"
                         "vi.getAnalogJoyPosition(new Vector3D4(new ArrayBuffer(8)));\n",
         "false\n", "Vector4D 引数の有効配列長が不足しています"},
    });
}

// Covers the path of an event from pressInputEvent to the queue. Key 90 is mapped to button 5 of
// joystick 1, so the press raises that counter and queues 2/1/5 alone; the original key event is
// not queued beside it. The later limit of 0 does not replace the limit of 2, so after pressing
// keys 1 to 4 the queue has dropped 1 and 2 and yields 3, then 4, then false.
TEST(ODVirtualInputScripts, QueuesAndTables) {
    // Reading with a null target returns false and removes nothing, which the following reads
    // prove by still finding the event and the command. In the command case, priorities 5, 1 and 0
    // decide the order, not the order of adding. The second overwritable "ow" replaces the first,
    // so it appears once, with parameter 4 and code 7. Backslashes are escaped twice, once for C++
    // and once for the script: four in the source here are one in the command's id.
    ScriptClassTest::RunScriptCases({
        {"a mapped joystick event counts; the queue gets the mapped event, and the limit "
         "keeps the newest",
         kInputPrelude +
             "vi.addInputMap(ev(0, 0, 90, \"\"), ev(2, 1, 5, \"\"));\n"
             "vi.pressInputEvent(ev(0, 0, 90, \"\"));\n"
             "print(vi.getJoyButtonPushed(5, 1), show(vi.getInputMapAs(ev(0, 0, 90, \"\"))));\n"
             "VirtualInput.InputEvent e = new VirtualInput.InputEvent();\n"
             "print(vi.getInputEvent(e), show(e), vi.getInputEvent(e));\n"
             "vi.setInputQueueLimit(2); vi.setInputQueueLimit(0);\n"
             "for (int i = 1; i <= 4; i++) vi.pressInputEvent(ev(0, 0, i, \"\"));\n"
             "vi.getInputEvent(e); String a = show(e); vi.getInputEvent(e);\n"
             "print(a, show(e), vi.getInputEvent(e));\n",
         "1 2/1/5/\ntrue 2/1/5/ false\n0/0/3/ 0/0/4/ false\n", ""},
        {"a missing event argument takes nothing from the queues",
         kInputPrelude + "vi.pressInputEvent(ev(1, 0, 1, \"\")); vi.addCommand(\"ID_APP_EXIT\");\n"
                         "vi.pressInputEvent(null);\n"
                         "print(vi.getInputEvent(null), vi.getCommand(null));\n"
                         "VirtualInput.InputEvent e = new VirtualInput.InputEvent();\n"
                         "VirtualInput.Command c = new VirtualInput.Command();\n"
                         "print(vi.getInputEvent(e), show(e), vi.getCommand(c), c.strID);\n"
                         "print(vi.getInputEvent(e), vi.getCommand(c));\n",
         "false false\ntrue 1/0/1/ true ID_APP_EXIT\nfalse false\n", ""},
        {"filters: equal events add nothing; unmapped gives null, mapped a new event",
         kInputPrelude +
             "vi.addFilter(ev(0, 0, 65, \"\"), ev(0, 0, 65, \"\"));\n"
             "print(show(vi.getFilterAs(ev(0, 0, 65, \"\"))));\n"
             "vi.addFilter(ev(0, 0, 65, \"\"), ev(3, 0, 0, VirtualInput.Command.AppBack));\n"
             "VirtualInput.InputEvent f = vi.getFilterAs(ev(0, 0, 65, \"\"));\n"
             "print(show(f), f instanceof VirtualInput.InputEvent);\n"
             "vi.removeFilter(ev(0, 0, 65, \"\")); print(show(vi.getFilterAs(ev(0, 0, 65, "
             "\"\"))));\n"
             "vi.addFilter(ev(0, 0, 1, \"\"), ev(0, 0, 2, \"\")); vi.removeAllFilter();\n"
             "print(show(vi.getFilterAs(ev(0, 0, 1, \"\"))));\n",
         "null\n3/0/0/ID_APP_BACK true\nnull\nnull\n", ""},
        {"commands: ordered by priority, overwritable ones replaced, the id after the last "
         "backslash",
         kInputPrelude +
             "vi.addCommand(\"a\\\\low\", 1); vi.addCommand(\"x\\\\y\\\\high\", 2, 0, 5);\n"
             "vi.addCommand(\"ow\", 3, 0, 1, true); vi.addCommand(\"ow\", 4, 7, 1, true);\n"
             "VirtualInput.Command c = new VirtualInput.Command();\n"
             "while (vi.getCommand(c)) print(c.strFullID, c.strID, c.nParam, c.nCode, "
             "c.nPriority, c.fOverwritable);\n"
             "print(VirtualInput.Command.AppExit, VirtualInput.Command.WindowSizeChanged);\n",
         "x\\y\\high high 2 0 5 false\now ow 4 7 1 true\na\\low low 1 0 0 false\n"
         "ID_APP_EXIT ID_WINDOW_SIZE_CHANGED\n",
         ""},
    });
}

// The prefilter and postfilter readers fill separate tables: readPostfilter the one getInputMapAs
// searches, readPrefilter the one getFilterAs searches. A successful read replaces the table
// instead of adding to it, so the mapping from 1 to 2 is gone once good.xml has been read.
TEST(ODVirtualInputScripts, KeyAssignStreams) {
    // Must stay in scope until the scripts have run, since they open the files below by path.
    qgx_test::TempDirectory folder;
    const std::string good = folder / "good.xml";
    const std::string bad = folder / "bad.xml";
    // One assignment, from keyboard key Z to a command. Scripts see it as key code 90 mapped to an
    // event of device type 3 that carries ID_APP_EXIT.
    WriteInputFile(good,
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<filter>\n"
                   "  <key_assign><input device=\"keyboard\" key=\"Z\"/>"
                   "<output device=\"command\" command=\"ID_APP_EXIT\"/></key_assign>\n"
                   "</filter>\n");
    // Cut off inside a tag, after the filter and assignment elements have opened, so the reader
    // fails with the document half read and not at its first byte.
    WriteInputFile(bad, "<filter><key_assign><input device=\"keyboard\" key=");
    // The first line expects three failed reads (malformed XML, null, and a stream with no file)
    // and then the old mapping 0/0/2/ still in place. Later loadPostfilter fails on bad.xml after
    // good.xml was read, and key 90 still maps to the command, so a failed load by path keeps the
    // table as well.
    ScriptClassTest::RunScriptCases({
        {"readPostfilter and readPrefilter from streams; a non-file and malformed XML keep "
         "the table",
         kInputPrelude + "vi.addInputMap(ev(0, 0, 1, \"\"), ev(0, 0, 2, \"\"));\n" +
             "print(vi.readPostfilter(new InputStream(\"" + bad +
             "\")), vi.readPostfilter(null),\n" +
             "      vi.readPostfilter(new InputStream()), show(vi.getInputMapAs(ev(0, 0, 1, "
             "\"\"))));\n" +
             "print(vi.readPostfilter(new InputStream(\"" + good + "\")),\n" +
             "      show(vi.getInputMapAs(ev(0, 0, 1, \"\"))));\n" +
             "print(vi.readPrefilter(new InputStream(\"" + good + "\")), vi.loadPostfilter(\"" +
             bad + "\"), vi.loadPrefilter(\"" + good + "\"));\n" +
             "VirtualInput.InputEvent z = vi.getInputMapAs(ev(0, 0, 90, \"\"));\n"
             "print(show(z), show(vi.getFilterAs(ev(0, 0, 90, \"\"))));\n",
         "false false false 0/0/2/\ntrue null\ntrue false true\n3/0/0/ID_APP_EXIT "
         "3/0/0/ID_APP_EXIT\n",
         ""},
    });
}
