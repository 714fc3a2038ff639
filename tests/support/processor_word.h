// Sets the processor-type word for its lifetime and puts the old one back, so
// that a test can force one processor set's variants.
#pragma once

#include <cstdint>

#include "common/kernels/vsl_processor.h"

namespace QgxTest {

class ProcessorWord {
public:
    explicit ProcessorWord(uint32_t nWord) : m_nSaved(vslEnabledProcessorType) {
        vslEnabledProcessorType = nWord;
    }
    ~ProcessorWord() { vslEnabledProcessorType = m_nSaved; }
    ProcessorWord(const ProcessorWord&) = delete;
    ProcessorWord& operator=(const ProcessorWord&) = delete;

private:
    uint32_t m_nSaved;
};

}  // namespace QgxTest
