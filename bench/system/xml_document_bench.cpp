// Reading and writing XML with SXMLDocument, beside expat and pugixml on the
// same bytes, in MB/s of the document:
//   * <doc>/Read/SXMLDocument: bytes to a full tree (declaration, decoding to
//     UTF-16, elements, sorted attributes, trimmed texts);
//   * <doc>/Read/ExpatTree: expat with handlers that build a comparable tree;
//   * <doc>/Read/ExpatEvents: expat with empty handlers, the parse alone;
//   * <doc>/Read/Pugixml: pugixml's in-place DOM parse;
//   * <doc>/Write/SXMLDocument and <doc>/Write/Pugixml: the tree to UTF-8
//     text in memory, tab-indented.
// Every side starts from the same state of the C library's heap (see
// LikeALongRunningProgram). Documents: a generated install log of 10,000 entries (about 600 KB),
// and the shared MIME database's freedesktop.org.xml when it is installed.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/system/s_file_interface.h"
#include "common/system/s_xml_document.h"
#include "support/expat_tree.h"
#include "support/long_running_heap.h"

namespace {

using SSystem::SXMLDocument;

// The file counter runs on across directories, so each directory takes the next 100 files: file
// 250 is stage2\texture_250.png under data2, and the 10,000 files fill directories 0 to 99. Line
// ends are CRLF and the nesting is tab-indented, so a parser also meets whitespace between the
// elements.
std::string InstallLog() {
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<setup>\r\n";
    int nFile = 0;
    for (int d = 0; nFile < 10000; ++d) {
        s += "\t<directory path=\"C:\\Games\\Quillmere\\data" + std::to_string(d) + "\">\r\n";
        // The second condition stops the log at exactly 10,000 files even if the total were not a
        // multiple of the directory size.
        for (int f = 0; f < 100 && nFile < 10000; ++f, ++nFile) {
            s += "\t\t<file path=\"stage" + std::to_string(d) + "\\texture_" +
                 std::to_string(nFile) + ".png\"/>\r\n";
        }
        s += "\t</directory>\r\n";
    }
    s += "</setup>\r\n";
    return s;
}

// A file that can't be opened is not reported here: nothing is inserted into the stream and the
// result is an empty string, which the benchmarks take as "not installed" and skip.
std::string MimeDatabase() {
    std::ifstream in("/usr/share/mime/packages/freedesktop.org.xml", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Both documents are built on the first call, whichever one is asked for, and kept until the
// program ends, so the returned reference stays valid across benchmarks. 0 selects the install
// log, any other value the MIME database.
const std::string& Document(int nWhich) {
    static const std::string kInstall = InstallLog();
    static const std::string kMime = MimeDatabase();
    return nWhich == 0 ? kInstall : kMime;
}

// An output stream that appends to a string.
class StringSink : public SSystem::SFileInterface {
public:
    std::string m_out;
    uint32_t Read(void*, uint32_t) override { return 0; }
    // Takes the whole of each piece and reports n bytes written, so the writer never sees a short
    // write.
    uint32_t Write(const void* p, uint32_t n) override {
        m_out.append(static_cast<const char*>(p), n);
        return n;
    }
    SSystem::SFileInterface* Duplicate() override { return nullptr; }
    bool IsSeekable() override { return false; }
    uint64_t GetLength() override { return m_out.size(); }
    // The stream only grows at its end, so the arguments are ignored and the position reported is
    // the number of bytes collected so far, as in GetPosition.
    uint64_t Seek(int64_t, int32_t) override { return m_out.size(); }
    uint64_t GetPosition() override { return m_out.size(); }
    int SetEndOfFile() override { return 1; }
};

// Each round parses into a new SXMLDocument, so the time includes building the tree and destroying
// it at the end of the loop body.
void OursRead(benchmark::State& state, int nWhich) {
    const std::string& text = Document(nWhich);
    if (text.empty()) {
        state.SkipWithError("document not installed");
        return;
    }
    // Runs after the document text has been built and before the timed loop, as in the other
    // benchmarks here; moving it in only one of them would give that side a different heap to
    // start from.
    bench_support::LikeALongRunningProgram();
    SSystem::SParserErrorInterface quiet;
    for (auto _ : state) {
        SXMLDocument doc;
        benchmark::DoNotOptimize(doc.ReadBytes(reinterpret_cast<const uint8_t*>(text.data()),
                                               static_cast<uint32_t>(text.size()), &quiet));
        benchmark::DoNotOptimize(doc.GetChildCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ExpatTree(benchmark::State& state, int nWhich) {
    const std::string& text = Document(nWhich);
    if (text.empty()) {
        state.SkipWithError("document not installed");
        return;
    }
    bench_support::LikeALongRunningProgram();
    // There is no loop or byte count here because the state is handed on. A change to how the
    // other readers loop or count bytes has to be matched in ExpatTreeLoop.
    bench_support::ExpatTreeLoop(state, text);
}

void ExpatEvents(benchmark::State& state, int nWhich) {
    const std::string& text = Document(nWhich);
    if (text.empty()) {
        state.SkipWithError("document not installed");
        return;
    }
    bench_support::LikeALongRunningProgram();
    for (auto _ : state) {
        // An expat parser can't take a second document after its final chunk without a reset, so
        // each round creates and frees one, and that cost is part of the time. The null encoding
        // leaves expat to go by the document's own declaration.
        XML_Parser parser = XML_ParserCreate(nullptr);
        // Captureless lambdas convert to the plain function pointers expat wants. They do nothing,
        // but expat still has to prepare names, attributes and text for each call.
        XML_SetElementHandler(
            parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
        XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
        // The last argument, 1, marks this as the final chunk: the whole document is passed in one
        // call.
        benchmark::DoNotOptimize(XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1));
        XML_ParserFree(parser);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void PugixmlRead(benchmark::State& state, int nWhich) {
    const std::string& text = Document(nWhich);
    if (text.empty()) {
        state.SkipWithError("document not installed");
        return;
    }
    bench_support::LikeALongRunningProgram();
    for (auto _ : state) {
        pugi::xml_document document;
        // load_buffer parses a copy that it makes itself, so the shared text stays intact for
        // later rounds and benchmarks. The in-place variant would overwrite it.
        benchmark::DoNotOptimize(document.load_buffer(text.data(), text.size()));
        benchmark::DoNotOptimize(document.first_child());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The tree is read once before the loop, so only writing is timed, into a new sink each round.
void OursWrite(benchmark::State& state, int nWhich) {
    const std::string& text = Document(nWhich);
    if (text.empty()) {
        state.SkipWithError("document not installed");
        return;
    }
    bench_support::LikeALongRunningProgram();
    SSystem::SParserErrorInterface quiet;
    SXMLDocument doc;
    doc.ReadBytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                  &quiet);
    for (auto _ : state) {
        StringSink sink;
        // Half as much again as the source, for example 900,000 bytes for 600,000, so output of
        // about the source's size never makes the string grow. PugixmlWrite reserves the same,
        // which keeps the allocation cost equal.
        sink.m_out.reserve(text.size() + text.size() / 2);
        benchmark::DoNotOptimize(doc.Write(&sink));
        benchmark::DoNotOptimize(sink.m_out.size());
    }
    // The rate is based on the source text, not on what was written, so both writers are divided
    // by the same size even if their outputs differ in length.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The counterpart of StringSink: pugixml hands over its output in successive chunks, which are
// appended in order.
struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override {
        out.append(static_cast<const char*>(data), size);
    }
};

void PugixmlWrite(benchmark::State& state, int nWhich) {
    const std::string& text = Document(nWhich);
    if (text.empty()) {
        state.SkipWithError("document not installed");
        return;
    }
    bench_support::LikeALongRunningProgram();
    pugi::xml_document document;
    document.load_buffer(text.data(), text.size());
    for (auto _ : state) {
        StringWriter writer;
        writer.out.reserve(text.size() + text.size() / 2);
        // pugixml's default parse drops the XML declaration, and format_default writes a standard
        // one when the tree has none, so the output still starts with a declaration.
        document.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
        benchmark::DoNotOptimize(writer.out.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

// The final argument is nWhich, here 0 for the install log. Name replaces the name made from the
// function and "install", so benchmark filters have to match the name given here.
BENCHMARK_CAPTURE(OursRead, install, 0)
    ->Name("InstallLog/Read/SXMLDocument")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ExpatTree, install, 0)
    ->Name("InstallLog/Read/ExpatTree")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ExpatEvents, install, 0)
    ->Name("InstallLog/Read/ExpatEvents")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PugixmlRead, install, 0)
    ->Name("InstallLog/Read/Pugixml")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OursWrite, install, 0)
    ->Name("InstallLog/Write/SXMLDocument")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PugixmlWrite, install, 0)
    ->Name("InstallLog/Write/Pugixml")
    ->Unit(benchmark::kMillisecond);
// From here on nWhich is 1, the MIME database; where it isn't installed, these entries report an
// error and the install log ones still run.
BENCHMARK_CAPTURE(OursRead, mime, 1)
    ->Name("MimeDatabase/Read/SXMLDocument")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ExpatTree, mime, 1)
    ->Name("MimeDatabase/Read/ExpatTree")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ExpatEvents, mime, 1)
    ->Name("MimeDatabase/Read/ExpatEvents")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PugixmlRead, mime, 1)
    ->Name("MimeDatabase/Read/Pugixml")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OursWrite, mime, 1)
    ->Name("MimeDatabase/Write/SXMLDocument")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PugixmlWrite, mime, 1)
    ->Name("MimeDatabase/Write/Pugixml")
    ->Unit(benchmark::kMillisecond);
