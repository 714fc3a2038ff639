// The GLSL program and the routines every program user needs.
#include "common/graphics/opengl/mgl_opengl_shader_program.h"

#include <cstring>

#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/mgl_orvix_n_coder.h"
#include "common/base/vsl_result.h"
#include "common/graphics/opengl/mgl_opengl_context.h"
#include "common/graphics/opengl/s3d_shader_binary.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_string_parser.h"
#include "common/system/s_system_info.h"

namespace MirelGL {

// Turns lists of source lines into a linked GLSL program, either by compiling the joined text or
// by handing the driver a binary saved earlier. BuildProgram decodes, joins and narrows the lines,
// compiles each stage, links, and may keep a copy of the binary that StoreProgramBinary passes on
// and LoadProgramBinary later takes back. Both ways in demand that all four GL names are zero, and
// a failure leaves the names made so far in place, so ReleaseProgram has to run before another
// attempt. The log of the last compile or link stays in m_strLog.
VSL_IMPLEMENT_DYNAMIC(S3DCustomShader, "S3DCustomShader", SSystem::SObject)
VSL_IMPLEMENT_DYNAMIC(MGLOpenGLShaderProgram, "MGLOpenGLShaderProgram", S3DCustomShader)

namespace {

void Tell(MGLShaderBuildListener* pListener, MGLOpenGLShaderProgram* pProgram, int nStep,
          bool bSuccess) {
    if (pListener != nullptr) {
        pListener->OnBuildStep(pProgram, nStep, bSuccess);
    }
}

// Joins the lines' texts into one UTF-16 text.
SSystem::SString JoinLines(const SHADER_SOURCE_LINE* pLines, uint32_t nCount) {
    std::u16string text;
    for (uint32_t i = 0; i < nCount; ++i) {
        const SSystem::SString line = mglDecodeShaderSource(pLines[i]);
        // Texts are appended with nothing between them, so a line without its own line break runs
        // into the next one.
        text.append(line.GetBuffer() != nullptr ? line.GetBuffer() : u"", line.GetLength());
    }
    return SSystem::SString(text.c_str(), int(text.size()));
}

// The narrow text the driver gets: the low byte of every unit.
std::vector<char> LowBytes(const SSystem::SString& text) {
    // One extra zero ends the text, and CompileStage counts it off again: "void" gives 5 bytes and
    // is passed with length 4. Only the low byte survives, so U+0416 would become 0x16; the
    // sources have to stay ASCII.
    std::vector<char> bytes(text.GetLength() + 1, '\0');
    for (uint32_t i = 0; i < text.GetLength(); ++i) {
        bytes[i] = char(uint8_t(text.GetBuffer()[i]));
    }
    return bytes;
}

SSystem::SString LogText(const std::vector<char>& log) {
    return SSystem::SString(log.data());
}

}  // namespace

// ---- routines -----------------------------------------------------------------

SSystem::SString mglDecodeShaderSource(const SHADER_SOURCE_LINE& line) {
    // pBlock alone chooses the path: without it nBlockBytes is ignored and a null text counts as
    // an empty one.
    if (line.pBlock == nullptr) {
        return SSystem::SString(line.pszText != nullptr ? line.pszText : "");
    }
    SSystem::SMemoryReferenceFile file(const_cast<void*>(line.pBlock), line.nBlockBytes);
    Orvix::MGLDecodeBitStream bits(4096);
    bits.AttachInputStream(&file);
    Orvix::MGLOrvixNDecodeContext decoder(&bits);
    std::vector<uint8_t> bytes;
    // When preparation fails the loop is skipped and the parser gets zero bytes; the caller
    // receives a text and no error code.
    if (decoder.PrepareToDecode() == 0) {
        uint8_t page[4096];
        for (;;) {
            // Read fills up to one page per call and a result of 0 ends the text, so the decoded
            // length need not be known beforehand.
            const uint32_t n = decoder.Read(page, sizeof page);
            if (n == 0) {
                break;
            }
            bytes.insert(bytes.end(), page, page + n);
        }
    }
    SSystem::SStringParser parser;
    parser.LoadBytes(bytes.data(), uint32_t(bytes.size()));
    return SSystem::SString(parser.GetTextBuffer() != nullptr ? parser.GetTextBuffer() : u"",
                            int(parser.GetTextLength()));
}

// The result rests on the compile status alone. The log is fetched first and whatever the outcome,
// because a driver may also write warnings for a shader that compiled.
bool mglCheckShaderCompile(GLuint nShader, SSystem::SString& strLog) {
    strLog = u"";
    GLint nLength = 0;
    g_mglgl.glGetShaderiv(nShader, GL_INFO_LOG_LENGTH, &nLength);
    mglCheckGLCall("glGetShaderiv");
    // GL counts the terminating zero in the log length, so 1 means an empty log and 0 means none.
    if (nLength > 1) {
        // The buffer is zero-filled and one longer than reported, so the text is terminated
        // however much the driver writes.
        std::vector<char> log(size_t(nLength) + 1, '\0');
        g_mglgl.glGetShaderInfoLog(nShader, nLength + 1, nullptr, log.data());
        mglCheckGLCall("glGetShaderInfoLog");
        strLog = LogText(log);
        vslDebugPrintf("GLSL compile log:\n%s\n", log.data());
    }
    GLint nStatus = 0;
    g_mglgl.glGetShaderiv(nShader, GL_COMPILE_STATUS, &nStatus);
    mglCheckGLCall("glGetShaderiv");
    return nStatus != 0;
}

// Serves both ways to a program: after glLinkProgram and after glProgramBinary, which also sets
// the link status.
bool mglCheckProgramLink(GLuint nProgram, SSystem::SString& strLog) {
    strLog = u"";
    GLint nLength = 0;
    g_mglgl.glGetProgramiv(nProgram, GL_INFO_LOG_LENGTH, &nLength);
    mglCheckGLCall("glGetProgramiv");
    if (nLength > 1) {
        std::vector<char> log(size_t(nLength) + 1, '\0');
        g_mglgl.glGetProgramInfoLog(nProgram, nLength + 1, nullptr, log.data());
        mglCheckGLCall("glGetProgramInfoLog");
        strLog = LogText(log);
        vslDebugPrintf("GLSL link log:\n%s\n", log.data());
    }
    GLint nStatus = 0;
    g_mglgl.glGetProgramiv(nProgram, GL_LINK_STATUS, &nStatus);
    mglCheckGLCall("glGetProgramiv");
    return nStatus != 0;
}

// Sizes the vector from the reported length, then cuts it to what the driver wrote. If the length
// query fails, bytes keeps its old content; if the fetch fails, it is emptied.
bool mglGetProgramBinary(GLuint nProgram, GLenum* pnFormat, std::vector<uint8_t>& bytes) {
    GLint nLength = 0;
    g_mglgl.glGetProgramiv(nProgram, GL_PROGRAM_BINARY_LENGTH, &nLength);
    if (!mglCheckGLCall("glGetProgramiv")) {
        return false;
    }
    bytes.resize(size_t(nLength > 0 ? nLength : 0));
    GLsizei nWritten = 0;
    g_mglgl.glGetProgramBinary(nProgram, nLength, &nWritten, pnFormat, bytes.data());
    if (!mglCheckGLCall("glGetProgramBinary")) {
        bytes.clear();
        return false;
    }
    bytes.resize(size_t(nWritten > 0 ? nWritten : 0));
    // An empty result counts as failure, so m_bBinaryPresent is set only together with at least
    // one byte.
    return !bytes.empty();
}

// GL reports -1 for an attribute the linked program does not use. Cast to GLuint it would be a
// huge index and raise a GL error, so such locations are passed over, here and in
// mglSetVertexAttrib.
void mglEnableVertexAttrib(GLint nLocation) {
    if (nLocation >= 0) {
        g_mglgl.glEnableVertexAttribArray(GLuint(nLocation));
        mglCheckGLCall("glEnableVertexAttribArray");
    }
}

void mglSetVertexAttrib(GLint nLocation, GLint nSize, GLenum nType, GLboolean bNormalized,
                        GLsizei nStride, const void* pPointer, GLuint nDivisor) {
    if (nLocation < 0) {
        return;
    }
    g_mglgl.glVertexAttribPointer(GLuint(nLocation), nSize, nType, bNormalized, nStride, pPointer);
    mglCheckGLCall("glVertexAttribPointer");
    // Without instanced attributes the divisor is ignored and the pointer is set as per-vertex
    // data.
    if (g_mglglSwitch.bInstancedAttrib) {
        g_mglgl.glVertexAttribDivisor(GLuint(nLocation), nDivisor);
        mglCheckGLCall("glVertexAttribDivisor");
    }
}

// ---- MGLOpenGLShaderProgram -----------------------------------------------------

MGLOpenGLShaderProgram::MGLOpenGLShaderProgram(S3DRenderDevice* pDevice) : m_pDevice(pDevice) {}

// Three things must hold: the global switch is on, the device really is an MGLOpenGLContext, and
// that context has m_bProgramBinaries set. The answer governs both keeping a binary after a link
// and loading one.
bool MGLOpenGLShaderProgram::WantsBinaries() const {
    if (!g_mglglSwitch.bProgramBinary || m_pDevice == nullptr) {
        return false;
    }
    auto* pContext =
        static_cast<MGLOpenGLContext*>(m_pDevice->DynamicCast(&MGLOpenGLContext::m_RuntimeClass));
    return pContext != nullptr && pContext->m_bProgramBinaries != 0;
}

// The class leaves DeclareUniform pure, so objects are always of a derived class, which can
// override this pair. The defaults know no uniform: -1 for the lookup, and 1 from SetUniform
// without touching the data.
int MGLOpenGLShaderProgram::FindUniform(const char16_t* /*pwszName*/) {
    return -1;
}

int MGLOpenGLShaderProgram::SetUniform(int /*nIndex*/, uint32_t /*nType*/, const void* /*pData*/,
                                       uint32_t /*nCount*/) {
    return 1;
}

// The text must come from LowBytes, whose closing zero is needed for the length below. The UTF-16
// source is kept only on failure, so GetFailedSource tells which stage was refused; m_strLog is
// replaced with each stage.
bool MGLOpenGLShaderProgram::CompileStage(GLuint nShader, const std::vector<char>& text,
                                          const SSystem::SString& strSource) {
    const GLchar* pText = text.data();
    const GLint nLength = GLint(text.size() - 1);
    g_mglgl.glShaderSource(nShader, 1, &pText, &nLength);
    mglCheckGLCall("glShaderSource");
    g_mglgl.glCompileShader(nShader);
    mglCheckGLCall("glCompileShader");
    if (!mglCheckShaderCompile(nShader, m_strLog)) {
        m_strFailedSource = strSource;
        return false;
    }
    return true;
}

// Creates all shader objects before compiling any, then compiles vertex, geometry and fragment in
// turn, attaches and links. An nGeometry of 0 leaves the geometry stage out altogether.
int MGLOpenGLShaderProgram::BuildProgram(const SHADER_SOURCE_LINE* pVertex, uint32_t nVertex,
                                         const SHADER_SOURCE_LINE* pGeometry, uint32_t nGeometry,
                                         const SHADER_SOURCE_LINE* pFragment, uint32_t nFragment,
                                         MGLShaderBuildListener* pListener) {
    // Any name left over, even from a failed build, is refused here; overwriting it would lose the
    // GL object.
    if (m_nProgram != 0 || m_nVertexShader != 0 || m_nGeometryShader != 0 ||
        m_nFragmentShader != 0) {
        return 1;
    }
    if (!g_mglglSwitch.bGLSL) {
        return -1;
    }
    const SSystem::SString strVertex = JoinLines(pVertex, nVertex);
    m_vertexText = LowBytes(strVertex);
    SSystem::SString strGeometry;
    if (nGeometry != 0) {
        strGeometry = JoinLines(pGeometry, nGeometry);
        m_geometryText = LowBytes(strGeometry);
    }
    const SSystem::SString strFragment = JoinLines(pFragment, nFragment);
    m_fragmentText = LowBytes(strFragment);

    m_nVertexShader = g_mglgl.glCreateShader(GL_VERTEX_SHADER);
    mglCheckGLCall("glCreateShader(GL_VERTEX_SHADER)");
    // A name of 0 is how glCreateShader reports failure.
    if (m_nVertexShader == 0) {
        Tell(pListener, this, 0, false);
        vslDebugPrintf("failed to create GLSL vertex shader.\n");
        return 1;
    }
    if (nGeometry != 0) {
        m_nGeometryShader = g_mglgl.glCreateShader(GL_GEOMETRY_SHADER);
        mglCheckGLCall("glCreateShader(GL_GEOMETRY_SHADER)");
        if (m_nGeometryShader == 0) {
            Tell(pListener, this, 0, false);
            vslDebugPrintf("failed to create GLSL geometry shader.\n");
            return 1;
        }
    }
    m_nFragmentShader = g_mglgl.glCreateShader(GL_FRAGMENT_SHADER);
    mglCheckGLCall("glCreateShader(GL_FRAGMENT_SHADER)");
    if (m_nFragmentShader == 0) {
        Tell(pListener, this, 0, false);
        vslDebugPrintf("failed to create GLSL fragment shader.\n");
        return 1;
    }
    Tell(pListener, this, 0, true);
    // The sources were already joined above, so steps 0 and 1 are told together.
    Tell(pListener, this, 1, true);

    if (!CompileStage(m_nVertexShader, m_vertexText, strVertex)) {
        Tell(pListener, this, 2, false);
        vslDebugPrintf("failed to compile GLSL vertex shader.\n");
        return 1;
    }
    Tell(pListener, this, 2, true);
    // Without a geometry stage the listener sees 0, 1, 2, 5, 6, 8, 9, 10; step 7 comes only from
    // LoadProgramBinary.
    if (nGeometry != 0) {
        Tell(pListener, this, 3, true);
        if (!CompileStage(m_nGeometryShader, m_geometryText, strGeometry)) {
            Tell(pListener, this, 4, false);
            vslDebugPrintf("failed to compile GLSL geometry shader.\n");
            return 1;
        }
        Tell(pListener, this, 4, true);
    }
    Tell(pListener, this, 5, true);
    if (!CompileStage(m_nFragmentShader, m_fragmentText, strFragment)) {
        Tell(pListener, this, 6, false);
        vslDebugPrintf("failed to compile GLSL fragment shader.\n");
        return 1;
    }
    Tell(pListener, this, 6, true);

    m_nProgram = g_mglgl.glCreateProgram();
    mglCheckGLCall("glCreateProgram");
    if (m_nProgram == 0) {
        Tell(pListener, this, 8, false);
        vslDebugPrintf("failed to create shader program.\n");
        return 1;
    }
    Tell(pListener, this, 8, true);
    g_mglgl.glAttachShader(m_nProgram, m_nVertexShader);
    mglCheckGLCall("glAttachShader");
    if (m_nGeometryShader != 0) {
        g_mglgl.glAttachShader(m_nProgram, m_nGeometryShader);
        mglCheckGLCall("glAttachShader");
    }
    g_mglgl.glAttachShader(m_nProgram, m_nFragmentShader);
    mglCheckGLCall("glAttachShader");
    const bool bWantsBinaries = WantsBinaries();
    if (bWantsBinaries) {
        // The hint takes effect at the next link, so it has to be set before glLinkProgram.
        g_mglgl.glProgramParameteri(m_nProgram, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, 1);
        mglCheckGLCall("glProgramParameteri");
    }
    g_mglgl.glLinkProgram(m_nProgram);
    mglCheckGLCall("glLinkProgram");
    if (!mglCheckProgramLink(m_nProgram, m_strLog)) {
        Tell(pListener, this, 9, false);
        vslDebugPrintf("failed to link GLSL program.\n");
        return 1;
    }
    if (bWantsBinaries) {
        // A binary that cannot be fetched only clears the flag; the linked program is usable and
        // the build still succeeds.
        m_bBinaryPresent = mglGetProgramBinary(m_nProgram, &m_nBinaryFormat, m_binary) ? 1 : 0;
    }
    Tell(pListener, this, 9, true);
    Tell(pListener, this, 10, true);
    return 0;
}

// Packs the driver's format number as the third of four 32-bit words, low byte first: 0x1234 puts
// 34 12 00 00 into bytes 8 to 11, where LoadProgramBinary reads it. Writing byte by byte keeps the
// layout independent of the host's byte order.
int MGLOpenGLShaderProgram::StoreProgramBinary(S3DShaderBinary* pBinary) {
    if (!m_bBinaryPresent || pBinary == nullptr) {
        return 1;
    }
    const uint32_t words[4] = {1, 0, uint32_t(m_nBinaryFormat), 0};
    uint8_t format[16];
    for (int i = 0; i < 4; ++i) {
        for (int b = 0; b < 4; ++b) {
            format[4 * i + b] = uint8_t(words[i] >> (8 * b));
        }
    }
    pBinary->SetProgram(format, m_binary.data(), uint32_t(m_binary.size()));
    return 0;
}

// Makes a program without any shader objects, so the three shader names stay 0. A result of -1
// means shader programs or binaries are off, 1 that this attempt failed.
int MGLOpenGLShaderProgram::LoadProgramBinary(S3DShaderBinary* pBinary,
                                              MGLShaderBuildListener* pListener) {
    if (m_nProgram != 0 || m_nVertexShader != 0 || m_nGeometryShader != 0 ||
        m_nFragmentShader != 0) {
        return 1;
    }
    if (!g_mglglSwitch.bGLSL || !WantsBinaries()) {
        return -1;
    }
    // Twelve bytes are the least that hold the format word, which ends at byte 11.
    if (pBinary == nullptr || pBinary->m_format.size() < 12 || pBinary->m_binary.empty()) {
        return 1;
    }
    const uint8_t* f = pBinary->m_format.data() + 8;
    // The top byte is widened to unsigned before its shift, since a value of 0x80 or more would
    // otherwise reach the sign bit of an int.
    const GLenum nFormat = GLenum(f[0] | f[1] << 8 | f[2] << 16 | uint32_t(f[3]) << 24);
    m_nProgram = g_mglgl.glCreateProgram();
    mglCheckGLCall("glCreateProgram");
    if (m_nProgram == 0) {
        Tell(pListener, this, 7, false);
        vslDebugPrintf("failed to create shader program.\n");
        return 1;
    }
    Tell(pListener, this, 7, true);
    g_mglgl.glProgramBinary(m_nProgram, nFormat, pBinary->m_binary.data(),
                            GLsizei(pBinary->m_binary.size()));
    if (!mglCheckGLCall("glProgramBinary")) {
        Tell(pListener, this, 8, false);
        return 1;
    }
    Tell(pListener, this, 8, true);
    // A driver may refuse a binary, for example after a driver update, by clearing the link
    // status, so the absence of a GL error is not enough.
    if (!mglCheckProgramLink(m_nProgram, m_strLog)) {
        Tell(pListener, this, 9, false);
        return 1;
    }
    Tell(pListener, this, 9, true);
    Tell(pListener, this, 10, true);
    return 0;
}

// Brings all four names back to 0, after which a build or load is accepted again. Texts, logs and
// the binary copy remain.
void MGLOpenGLShaderProgram::ReleaseProgram() {
    GLuint* shaders[3] = {&m_nVertexShader, &m_nGeometryShader, &m_nFragmentShader};
    for (GLuint* pShader : shaders) {
        if (*pShader == 0) {
            continue;
        }
        // A shader still attached is only marked for deletion by GL, so it is detached first.
        // After a build that stopped before glCreateProgram there is nothing to detach from.
        if (m_nProgram != 0) {
            g_mglgl.glDetachShader(m_nProgram, *pShader);
            mglCheckGLCall("glDetachShader");
        }
        g_mglgl.glDeleteShader(*pShader);
        mglCheckGLCall("glDeleteShader");
        *pShader = 0;
    }
    if (m_nProgram != 0) {
        g_mglgl.glDeleteProgram(m_nProgram);
        m_nProgram = 0;
    }
}

// Needs a linked program. Every table entry gets its location, and a missing name is only traced,
// because compilers drop attributes that do not affect the output; the caller judges by the count.
uint32_t MGLOpenGLShaderProgram::LookupAttributes(const MGL_SHADER_NAME_ENTRY* pTable,
                                                  uint32_t nCount) {
    uint32_t nFound = 0;
    for (uint32_t i = 0; i < nCount; ++i) {
        const GLint nLocation = g_mglgl.glGetAttribLocation(m_nProgram, pTable[i].pszName);
        *pTable[i].pnLocation = nLocation;
        if (nLocation < 0) {
            vslTrace("failed to glGetAttribLocation %s\n", pTable[i].pszName);
        } else {
            ++nFound;
        }
    }
    return nFound;
}

// Works as LookupAttributes does. GL ignores uniform writes to location -1, so entries that were
// not found may stay in use.
uint32_t MGLOpenGLShaderProgram::LookupUniforms(const MGL_SHADER_NAME_ENTRY* pTable,
                                                uint32_t nCount) {
    uint32_t nFound = 0;
    for (uint32_t i = 0; i < nCount; ++i) {
        const GLint nLocation = g_mglgl.glGetUniformLocation(m_nProgram, pTable[i].pszName);
        *pTable[i].pnLocation = nLocation;
        if (nLocation < 0) {
            vslTrace("failed to glGetUniformLocation %s\n", pTable[i].pszName);
        } else {
            ++nFound;
        }
    }
    return nFound;
}

}  // namespace MirelGL
