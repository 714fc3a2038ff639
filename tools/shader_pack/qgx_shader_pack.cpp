// Packs GLSL source blocks into a generated C++ source: each block file is
// checked (plain ASCII, every line ended by CR LF), coded with the order-N
// coder of the archive format (ended by the coder's end mark) and written
// as a byte array, and the table
// g_mglShaderBlocks lists the blocks by name (the file name without its
// folder and extension) in name order. Run by the build:
//
//   qgx-shader-pack OUTPUT.cpp BLOCK.glsl...
//
// Exit status 0, or 1 with a message naming the file and line at fault.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/mgl_orvix_n_coder.h"
#include "common/system/s_file_interface.h"

namespace {

struct Block {
    std::string name;
    std::vector<uint8_t> text;
    std::vector<uint8_t> packed;
};

class ByteSink : public SSystem::SOutputStream {
public:
    uint32_t Write(const void* p, uint32_t n) override {
        bytes.insert(bytes.end(), static_cast<const uint8_t*>(p),
                     static_cast<const uint8_t*>(p) + n);
        return n;
    }
    std::vector<uint8_t> bytes;
};

// The file's fault, or an empty text when it is plain ASCII with CR LF ends.
std::string CheckText(const std::vector<uint8_t>& text) {
    uint32_t nLine = 1;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t c = text[i];
        if (c == '\r') {
            if (i + 1 >= text.size() || text[i + 1] != '\n') {
                return "line " + std::to_string(nLine) + ": CR without LF";
            }
        } else if (c == '\n') {
            if (i == 0 || text[i - 1] != '\r') {
                return "line " + std::to_string(nLine) + ": LF without CR";
            }
            ++nLine;
        } else if (c >= 0x80 || (c < 0x20 && c != '\t')) {
            return "line " + std::to_string(nLine) + ": byte " + std::to_string(c) +
                   " is not plain ASCII";
        }
    }
    if (!text.empty() && text.back() != '\n') {
        return "the last line has no CR LF";
    }
    return std::string();
}

bool Pack(const std::vector<uint8_t>& text, std::vector<uint8_t>& packed) {
    ByteSink sink;
    Orvix::MGLEncodeBitStream bits(0x4000);
    bits.AttachOutputStream(&sink);
    Orvix::MGLOrvixNEncodeContext encoder(&bits);
    if (encoder.PrepareToEncode(nullptr) != 0) {
        return false;
    }
    if (!text.empty() && encoder.Write(text.data(), uint32_t(text.size())) != text.size()) {
        return false;
    }
    // The end mark (the escape as a phrase kind), so that the decoder stops
    // at the end of the text.
    Orvix::MGLOrvixNState& state = encoder.m_state;
    OrvixProbabilityModel* pRoot = &state.m_pStore->m_root;
    uint32_t nDepth = 0;
    OrvixProbabilityModel* pNode = state.FindNode(state.m_ring, state.m_nRingPosition, &nDepth);
    encoder.EncodeValue(pNode, OrvixProbabilityModel::ESCAPE);
    if (pNode != pRoot) {
        encoder.EncodeValue(pRoot, OrvixProbabilityModel::ESCAPE);
    }
    encoder.EncodeValue(encoder.m_pSecondModel, OrvixProbabilityModel::ESCAPE);
    if (encoder.Flush() != 0) {
        return false;
    }
    packed = std::move(sink.bytes);
    return true;
}

std::string BlockName(const std::string& path) {
    size_t start = path.find_last_of('/');
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = path.find('.', start);
    return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qgx-shader-pack OUTPUT.cpp BLOCK.glsl...\n");
        return 1;
    }
    std::vector<Block> blocks;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "qgx-shader-pack: cannot read %s\n", argv[i]);
            return 1;
        }
        Block block;
        block.name = BlockName(argv[i]);
        block.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const std::string fault = CheckText(block.text);
        if (!fault.empty()) {
            std::fprintf(stderr, "qgx-shader-pack: %s: %s\n", argv[i], fault.c_str());
            return 1;
        }
        for (const Block& other : blocks) {
            if (other.name == block.name) {
                std::fprintf(stderr, "qgx-shader-pack: %s: block name '%s' given twice\n", argv[i],
                             block.name.c_str());
                return 1;
            }
        }
        if (!Pack(block.text, block.packed)) {
            std::fprintf(stderr, "qgx-shader-pack: %s: the coder failed\n", argv[i]);
            return 1;
        }
        blocks.push_back(std::move(block));
    }
    std::sort(blocks.begin(), blocks.end(),
              [](const Block& a, const Block& b) { return a.name < b.name; });

    std::string out;
    out += "// Generated by qgx-shader-pack from the GLSL block files; do not edit.\n";
    out += "#include \"common/graphics/opengl/mgl_opengl_shader_blocks.h\"\n\n";
    out += "namespace MirelGL {\n\nnamespace {\n\n";
    for (const Block& block : blocks) {
        out += "const uint8_t kPackedShaderBlock_" + block.name + "[] = {";
        for (size_t i = 0; i < block.packed.size(); ++i) {
            out += (i % 16 == 0) ? "\n    " : " ";
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x,", block.packed[i]);
            out += hex;
        }
        out += "\n};\n\n";
    }
    out += "}  // namespace\n\n";
    out += "const MGL_SHADER_BLOCK g_mglShaderBlocks[] = {\n";
    for (const Block& block : blocks) {
        out += "    {\"" + block.name + "\", kPackedShaderBlock_" + block.name + ", " +
               std::to_string(block.packed.size()) + ", " + std::to_string(block.text.size()) +
               "},\n";
    }
    if (blocks.empty()) {
        out += "    {\"\", nullptr, 0, 0},\n";
    }
    out += "};\n";
    out += "const uint32_t g_nShaderBlocks = " + std::to_string(blocks.size()) + ";\n\n";
    out += "}  // namespace MirelGL\n";

    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << out;
    if (!file) {
        std::fprintf(stderr, "qgx-shader-pack: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
