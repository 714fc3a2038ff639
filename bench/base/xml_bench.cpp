// Reading an install log of 10,000 file entries (about 600 KB of UTF-8 XML
// with a declaration, directories and files with paths) into a tree, beside
// expat and pugixml on the same bytes:
//   * Description/Read: EDescription::ReadDescription, bytes to a full tree
//     (declaration, decoding to UTF-16, elements, attributes and texts);
//   * Expat/Tree: expat with handlers that build a comparable tree (tags,
//     sorted attributes, texts as std::string);
//   * Expat/Events: expat with empty handlers, the parse alone;
//   * Pugixml/Parse: pugixml's in-place DOM parse (default options).
// Writing the tree back is measured too. Throughput counts input bytes.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/base/text/vsl_description.h"
#include "common/base/text/vsl_stream_buffer.h"
#include "common/base/vsl_file.h"
#include "support/expat_tree.h"
#include "support/long_running_heap.h"

namespace {

// Times reading and writing one generated XML log with three parsers, each benchmark handling the
// whole text once per iteration. The text is built on the first call and shared by reference
// afterwards, so building it falls outside the timed loops and the parsers get identical bytes.
// The file number runs on across directories, 100 to each, so the outer loop ends after data99.
// The reading benchmarks parse into fresh objects on each pass, while the writing ones parse once
// up front and time only the output. All register themselves at start-up and are run by name.
const std::string& InstallLog() {
    static const std::string text = [] {
        std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<setup>\r\n";
        int nFile = 0;
        for (int d = 0; nFile < 10000; ++d) {
            s += "\t<directory path=\"C:\\Games\\Quillmere\\data" + std::to_string(d) + "\">\r\n";
            for (int f = 0; f < 100 && nFile < 10000; ++f, ++nFile) {
                s += "\t\t<file path=\"stage" + std::to_string(d) + "\\texture_" +
                     std::to_string(nFile) + ".png\"/>\r\n";
            }
            s += "\t</directory>\r\n";
        }
        s += "</setup>\r\n";
        return s;
    }();
    return text;
}

// Copies the text into the space obtained from GetWriteBuffer, then commits the same number of
// bytes. The size is narrowed to 32 bits, so the text must stay below 4 GiB.
void FillBuffer(EStreamBuffer& buffer, const std::string& text) {
    std::memcpy(buffer.GetWriteBuffer(static_cast<uint32_t>(text.size())), text.data(),
                text.size());
    buffer.Commit(static_cast<uint32_t>(text.size()));
}

void DescriptionRead(benchmark::State& state) {
    const std::string& text = InstallLog();
    for (auto _ : state) {
        // Buffer and tree are made anew on each pass, so the copy into the buffer and the
        // destruction of the tree are part of the measured time.
        EStreamBuffer buffer;
        FillBuffer(buffer, text);
        EDescription tree;
        benchmark::DoNotOptimize(tree.ReadDescription(buffer, 2, 1));
        benchmark::DoNotOptimize(tree.GetContentCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ExpatTree(benchmark::State& state) {
    const std::string& text = InstallLog();
    // The timed loop runs inside the helper, which is why none appears here.
    bench_support::ExpatTreeLoop(state, text);
}

void ExpatEvents(benchmark::State& state) {
    const std::string& text = InstallLog();
    for (auto _ : state) {
        // A parser handles one document, so each pass creates and frees its own. The null encoding
        // leaves the choice to the XML declaration.
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetElementHandler(
            parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
        XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
        // The final 1 marks this as the last chunk, which makes expat finish the document and
        // report an unclosed element.
        benchmark::DoNotOptimize(XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1));
        XML_ParserFree(parser);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

using bench_support::LikeALongRunningProgram;

void PugixmlParse(benchmark::State& state) {
    const std::string& text = InstallLog();
    // Called before the loop, so its cost is not timed.
    LikeALongRunningProgram();
    for (auto _ : state) {
        pugi::xml_document document;
        // load_buffer parses a private copy, so the shared text stays unchanged for the next pass.
        benchmark::DoNotOptimize(document.load_buffer(text.data(), text.size()));
        benchmark::DoNotOptimize(document.first_child());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void DescriptionWrite(benchmark::State& state) {
    const std::string& text = InstallLog();
    EStreamBuffer buffer;
    FillBuffer(buffer, text);
    EDescription tree;
    // Read with the same trailing arguments, 2 and 1, that the write below passes.
    tree.ReadDescription(buffer, 2, 1);
    for (auto _ : state) {
        EMemoryFile file;
        file.Create(1 << 20);
        tree.WriteDescription(&file, 0, 2, 1);
        benchmark::DoNotOptimize(file.GetLength());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// pugixml hands its output over in pieces; appending them in call order yields the whole document.
struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override {
        out.append(static_cast<const char*>(data), size);
    }
};

void PugixmlWrite(benchmark::State& state) {
    const std::string& text = InstallLog();
    pugi::xml_document document;
    document.load_buffer(text.data(), text.size());
    LikeALongRunningProgram();
    for (auto _ : state) {
        StringWriter writer;
        // Room for 1,048,576 bytes up front keeps string growth out of the timing as long as the
        // output fits.
        writer.out.reserve(1 << 20);
        // The default parse drops whitespace-only text, so the line breaks and tabs written here
        // come from the formatter and not from the input.
        document.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
        benchmark::DoNotOptimize(writer.out.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

// The slashes in the names group the runs, so a filter such as InstallLog/Read selects the reading
// benchmarks alone.
BENCHMARK(DescriptionRead)->Name("InstallLog/Read/Description")->Unit(benchmark::kMillisecond);
BENCHMARK(ExpatTree)->Name("InstallLog/Read/ExpatTree")->Unit(benchmark::kMillisecond);
BENCHMARK(ExpatEvents)->Name("InstallLog/Read/ExpatEvents")->Unit(benchmark::kMillisecond);
BENCHMARK(PugixmlParse)->Name("InstallLog/Read/Pugixml")->Unit(benchmark::kMillisecond);
BENCHMARK(DescriptionWrite)->Name("InstallLog/Write/Description")->Unit(benchmark::kMillisecond);
BENCHMARK(PugixmlWrite)->Name("InstallLog/Write/Pugixml")->Unit(benchmark::kMillisecond);
