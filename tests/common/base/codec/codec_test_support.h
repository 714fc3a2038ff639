// Memory streams, data sets and reference encoders for the codec tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/system/s_file_interface.h"
#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/orvix_huffman_tree.h"

namespace codec_test {

using Bytes = std::vector<uint8_t>;

// Hands out its bytes, at most nChunk per Read (0: as many as asked).
class MemoryInput : public SSystem::SInputStream {
public:
    explicit MemoryInput(Bytes data, uint32_t nChunk = 0)
        : m_data(std::move(data)), m_nChunk(nChunk) {}
    uint32_t Read(void* pBuffer, uint32_t nBytes) override {
        ++m_nReads;
        size_t nLeft = m_data.size() - m_nPos;
        size_t n = nBytes < nLeft ? nBytes : nLeft;
        if (m_nChunk != 0 && n > m_nChunk) {
            n = m_nChunk;
        }
        if (n != 0) {
            std::memcpy(pBuffer, m_data.data() + m_nPos, n);
        }
        m_nPos += n;
        return uint32_t(n);
    }
    Bytes m_data;
    size_t m_nPos = 0;
    uint32_t m_nChunk;
    int m_nReads = 0;
};

// Collects what it is given; accepts at most nCapacity bytes in all, and
// records the size of every Write.
class MemoryOutput : public SSystem::SOutputStream {
public:
    explicit MemoryOutput(size_t nCapacity = SIZE_MAX) : m_nCapacity(nCapacity) {}
    uint32_t Write(const void* pBuffer, uint32_t nBytes) override {
        m_writes.push_back(nBytes);
        size_t nRoom = m_nCapacity - m_data.size();
        size_t n = nBytes < nRoom ? nBytes : nRoom;
        const uint8_t* p = static_cast<const uint8_t*>(pBuffer);
        m_data.insert(m_data.end(), p, p + n);
        return uint32_t(n);
    }
    Bytes m_data;
    size_t m_nCapacity;
    std::vector<uint32_t> m_writes;
};

inline Bytes RandomBytes(size_t n, uint32_t nSeed) {
    std::mt19937 rng(nSeed);
    Bytes b(n);
    for (auto& x : b) {
        x = uint8_t(rng());
    }
    return b;
}

// Bytes from a small alphabet with long repeats and zero runs: what coders
// with runs and phrases see in real data.
inline Bytes RepetitiveBytes(size_t n, uint32_t nSeed) {
    std::mt19937 rng(nSeed);
    Bytes b;
    b.reserve(n);
    while (b.size() < n) {
        uint32_t nKind = rng() % 4;
        size_t nRun = 1 + rng() % 300;
        if (nKind == 0) {
            b.insert(b.end(), nRun, 0);
        } else if (nKind == 1 && b.size() > 8) {
            size_t nFrom = rng() % b.size();
            for (size_t i = 0; i < nRun; ++i) {
                b.push_back(b[nFrom + i % (b.size() - nFrom)]);
            }
        } else {
            for (size_t i = 0; i < nRun; ++i) {
                b.push_back(uint8_t("abcab  \n"[rng() % 8]));
            }
        }
    }
    b.resize(n);
    return b;
}

// Sizes around the word, buffer and history boundaries, for both data kinds.
inline constexpr uint32_t kSweepSizes[] = {
    0u,   1u,   2u,   3u,    4u,    5u,    7u,    8u,     15u,    16u,    17u,   31u,
    255u, 256u, 257u, 1000u, 4095u, 4096u, 4097u, 65535u, 65536u, 65537u, 70001u};

// The file's bytes, at most nMax of them (only those are read).
inline Bytes ReadFileBytes(const std::string& path, size_t nMax = SIZE_MAX) {
    std::ifstream in(path, std::ios::binary);
    Bytes b;
    char chunk[65536];
    while (in && b.size() < nMax) {
        size_t n = std::min(sizeof(chunk), nMax - b.size());
        in.read(chunk, std::streamsize(n));
        b.insert(b.end(), chunk, chunk + in.gcount());
    }
    return b;
}

// Text: the codec sources of this project; binary: this test program.
inline Bytes RealText() {
    std::string dir = std::string(QGX_TEST_DATA_DIR) + "/../Source/common/base/codec/";
    Bytes all;
    for (const char* name : {"mgl_orvix_n_coder.cpp", "mgl_orvix_coder.cpp", "mgl_gamma_decode.cpp",
                             "orvix_huffman_tree.cpp", "mgl_bit_stream.cpp", "md5.cpp"}) {
        Bytes b = ReadFileBytes(dir + name);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

inline Bytes RealBinary(size_t nMax) {
    return ReadFileBytes("/proc/self/exe", nMax);
}

// ------------------------------------------------------------------ gamma

inline void PutGamma(Orvix::MGLEncodeBitStream& bits, uint32_t v) {
    if (v == 1) {
        bits.PutBits(0, 1);
        return;
    }
    int k = 31;
    while (((v >> k) & 1) == 0) {
        --k;
    }
    // k data bits below the leading 1.
    bits.PutBits(0x80000000u, 1);
    for (int i = k - 1; i >= 0; --i) {
        bits.PutBits(((v >> i) & 1) << 31, 1);
        bits.PutBits(i == 0 ? 0 : 0x80000000u, 1);
    }
}

// Alternating runs as the gamma run decoder reads them: the kind of the first
// run, then each run's length, the non-zero values with a sign bit.
template <class T>
void EncodeGammaRuns(Orvix::MGLEncodeBitStream& bits, const std::vector<T>& values) {
    bool bNonZero = !values.empty() && values[0] != 0;
    bits.PutBits(bNonZero ? 0x80000000u : 0, 1);
    size_t i = 0;
    while (i < values.size()) {
        size_t j = i;
        while (j < values.size() && (values[j] != 0) == bNonZero) {
            ++j;
        }
        PutGamma(bits, uint32_t(j - i));
        if (bNonZero) {
            for (size_t k = i; k < j; ++k) {
                int32_t v = values[k];
                bits.PutBits(v < 0 ? 0x80000000u : 0, 1);
                PutGamma(bits, uint32_t(v < 0 ? -v : v));
            }
        }
        i = j;
        bNonZero = !bNonZero;
    }
}

// ------------------------------------------------------------------ Huffman

// The encoder that mirrors the adaptive Huffman decoder step for step.
class HuffmanEncoder {
public:
    HuffmanEncoder(Orvix::MGLEncodeBitStream& bits, int32_t nMode) : m_bits(bits), m_nMode(nMode) {
        m_trees.reset(
            new OrvixHuffmanTree[257]);  // left uninitialised: Initialize sets what is read
        for (int i = 0; i < 257; ++i) {
            m_trees[i].Initialize();
        }
        for (int i = 0; i < 257; ++i) {
            m_pTrees[i] = &m_trees[nMode == 0 && i >= 1 && i <= 255 ? 0 : i];
        }
        m_pCurrent = m_pTrees[0];
    }

    // Plain pointers and arrays here: the test sources build without
    // optimisation and the sweeps encode megabytes.
    void Encode(const Bytes& data) {
        const uint8_t* p = data.data();
        const size_t nSize = data.size();
        size_t i = 0;
        while (i < nSize) {
            uint8_t b = p[i++];
            EncodeSymbol(*m_pCurrent, b, false);
            if (b == 0) {
                uint32_t nRun = 1;
                while (i < nSize && p[i] == 0) {
                    ++nRun;
                    ++i;
                }
                EncodeSymbol(*m_pTrees[256], nRun, true);
            }
            m_pCurrent = m_pTrees[b];
        }
    }

private:
    void PutPath(const OrvixHuffmanTree& tree, int32_t nNode) {
        // The branches from the leaf up, written from the root down.
        uint8_t path[OrvixHuffmanTree::NODE_COUNT];
        int32_t nDepth = 0;
        const OrvixHuffmanNode* pNodes = tree.m_nodes;
        while (nNode != OrvixHuffmanTree::ROOT) {
            int32_t nParent = pNodes[nNode].m_nParent;
            path[nDepth++] = uint8_t(nNode - pNodes[nParent].m_nLink);
            nNode = nParent;
        }
        while (nDepth > 0) {
            m_bits.PutBits(uint32_t(path[--nDepth]) << 31, 1);
        }
    }
    int32_t FindLeaf(const OrvixHuffmanTree& tree, uint32_t nValue) {
        int32_t nLink = int32_t(nValue | 0x80000000u);
        // The symbol table is a hint (run lengths share its entries); the
        // leaf's own link decides.
        int32_t nHint = tree.m_nSymbolNode[nValue & 0xFF];
        if (nHint >= 0 && nHint < OrvixHuffmanTree::ROOT && tree.m_nodes[nHint].m_nLink == nLink) {
            return nHint;
        }
        for (int32_t i = tree.m_nNextFree; i < OrvixHuffmanTree::ROOT; ++i) {
            if (tree.m_nodes[i].m_nLink == nLink) {
                return i;
            }
        }
        return -1;
    }
    void Adapt(OrvixHuffmanTree& tree, int32_t nLeaf) {
        if (m_nMode != 0 || tree.m_nodes[512].m_nWeight < 0x3FFF) {
            ++tree.m_nodes[nLeaf].m_nWeight;
            tree.UpdateNode(nLeaf);
            if (tree.m_nodes[512].m_nWeight > 0x3FFF) {
                tree.Normalize();
            }
        }
    }

public:
    // One symbol through a tree of the caller's (a byte, or a run length),
    // as the decoder's DecodeSymbol and DecodeLength read it.
    void EncodeSymbol(OrvixHuffmanTree& tree, uint32_t nValue, bool bLength) {
        if (!tree.IsEmpty()) {
            int32_t nLeaf = FindLeaf(tree, nValue);
            if (nLeaf >= 0) {
                PutPath(tree, nLeaf);
                Adapt(tree, nLeaf);
                return;
            }
            nLeaf = tree.m_nEscapeNode;
            PutPath(tree, nLeaf);
            Adapt(tree, nLeaf);
        }
        if (bLength) {
            PutGamma(m_bits, nValue);
        } else {
            m_bits.PutBits(nValue << 24, 8);
        }
        tree.AddSymbol(nValue);
    }

    Orvix::MGLEncodeBitStream& m_bits;
    int32_t m_nMode;
    std::unique_ptr<OrvixHuffmanTree[]> m_trees;
    OrvixHuffmanTree* m_pTrees[257];
    OrvixHuffmanTree* m_pCurrent;
};

}  // namespace codec_test
