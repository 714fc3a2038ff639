// The loader and saver classes' identities, extension and MIME checks, the
// string-table chunk and the registration with the model buffer.
#include "common/scene/model/files/s3d_model_files.h"

#include "common/scene/model/s3d_model_buffer.h"
#include "common/system/s_chunk_file.h"
#include "common/system/s_file_interface.h"

namespace MirelGL {

// Ties the model loader and saver classes to the model buffer. The four ModelFile functions each
// build a loader or saver on the stack, so no state survives between calls, and
// s3dRegisterModelFiles hands them to S3DModelBuffer as its binary and XML handlers. The extension
// and MIME checks share one case-blind comparison. The string-table functions define how names are
// stored in a chunk, as UTF-16 strings each ended by a zero unit. Other records refer to these
// names by position, so order matters.
VSL_IMPLEMENT_DYNAMIC(S3DModelLoaderInterface, "MirelGL::S3DModelLoaderInterface", VSLObject)
VSL_IMPLEMENT_DYNAMIC(S3DModelSaverInterface, "MirelGL::S3DModelSaverInterface", VSLObject)
VSL_IMPLEMENT_DYNAMIC(S3DStdModelLoader, "MirelGL::S3DStdModelLoader", S3DModelLoaderInterface)
VSL_IMPLEMENT_DYNAMIC(S3DStdXMLModelLoader, "MirelGL::S3DStdXMLModelLoader",
                      S3DModelLoaderInterface)
VSL_IMPLEMENT_DYNAMIC(S3DModelMDFLoader, "MirelGL::S3DModelMDFLoader", S3DModelLoaderInterface)
VSL_IMPLEMENT_DYNAMIC(S3DStdModelSaver, "MirelGL::S3DStdModelSaver", S3DModelSaverInterface)
VSL_IMPLEMENT_DYNAMIC(S3DStdXMLModelSaver, "MirelGL::S3DStdXMLModelSaver", S3DModelSaverInterface)

namespace {

// Equality ignoring ASCII case; null equals nothing.
bool ModelFileTextEquals(const char16_t* pwszText, const char16_t* pwszLower) {
    // A caller may pass a missing extension or MIME type straight through; it then matches no
    // format.
    if (pwszText == nullptr) {
        return false;
    }
    // Only the first text is folded, so the second argument must already be lower case. Both must
    // end together: "MDFX" equals "mdfx", while "mdf" fails at its fourth unit, where 0 meets 'x'.
    for (;; ++pwszText, ++pwszLower) {
        char16_t c = *pwszText;
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
        if (c != *pwszLower) {
            return false;
        }
        if (c == 0) {
            return true;
        }
    }
}

int ModelFileBinaryLoad(S3DModelBuffer* pModel, SSystem::SFileInterface* pFile) {
    S3DStdModelLoader loader;
    return loader.LoadModel(pModel, pFile);
}

int ModelFileBinarySave(SSystem::SFileInterface* pFile, S3DModelBuffer* pModel,
                        const S3DModelSaverSettings& settings) {
    S3DStdModelSaver saver;
    // The settings must reach the saver before SaveModel runs. The binary saver takes just the
    // MIME type from this call; its SetImageMIMEType ignores the extension.
    saver.SetImageMIMEType(settings.m_imageMimeType.GetText(),
                           settings.m_textureExtension.GetText());
    return saver.SaveModel(pFile, pModel);
}

int ModelFileXMLLoad(S3DModelBuffer* pModel, SSystem::SFileInterface* pFile) {
    S3DStdXMLModelLoader loader;
    return loader.LoadModel(pModel, pFile);
}

int ModelFileXMLSave(SSystem::SFileInterface* pFile, S3DModelBuffer* pModel,
                     const S3DModelSaverSettings& settings) {
    S3DStdXMLModelSaver saver;
    saver.SetImageMIMEType(settings.m_imageMimeType.GetText(),
                           settings.m_textureExtension.GetText());
    return saver.SaveModel(pFile, pModel);
}

}  // namespace

// ------------------------------------------------------------ checks

bool S3DStdModelLoader::IsSupportedExtension(const char16_t* pwszExtension) {
    // The extension is compared without a leading dot, so ".mdfx" does not match.
    return ModelFileTextEquals(pwszExtension, u"mdfx");
}

bool S3DStdModelLoader::IsSupportedMIMEType(const char16_t* pwszMimeType) {
    return ModelFileTextEquals(pwszMimeType, u"application/x-mdfx");
}

bool S3DStdXMLModelLoader::IsSupportedExtension(const char16_t* pwszExtension) {
    return ModelFileTextEquals(pwszExtension, u"xmlmdf");
}

bool S3DStdXMLModelLoader::IsSupportedMIMEType(const char16_t* pwszMimeType) {
    return ModelFileTextEquals(pwszMimeType, u"application/x-xmlmdf");
}

bool S3DModelMDFLoader::IsSupportedExtension(const char16_t* pwszExtension) {
    return ModelFileTextEquals(pwszExtension, u"mdf");
}

bool S3DModelMDFLoader::IsSupportedMIMEType(const char16_t* pwszMimeType) {
    return ModelFileTextEquals(pwszMimeType, u"application/x-mdf");
}

// Opens the file and hands the walk to LoadChunks, which S3DStdModelLoader::LoadModel also calls
// directly when the file header carries the older type. Format changes therefore belong in
// LoadChunks, not here.
int S3DModelMDFLoader::LoadModel(S3DModelBuffer* pModel, SSystem::SFileInterface* pFile) {
    SSystem::SChunkFile chunks;
    if (pModel == nullptr || chunks.Open(pFile, false, 0, nullptr) != 0) {
        return 1;
    }
    const int nResult = LoadChunks(pModel, &chunks);
    chunks.Close();
    return nResult;
}

bool S3DStdModelSaver::IsSupportedMIMEType(const char16_t* pwszMimeType) {
    return ModelFileTextEquals(pwszMimeType, u"application/x-mdfx");
}

int S3DStdModelSaver::SetImageMIMEType(const char16_t* pwszMimeType, const char16_t*,
                                       const uint32_t*) {
    // A null type clears the stored one, so a reused saver does not keep its previous choice.
    m_imageMimeType.AssignText(pwszMimeType != nullptr ? pwszMimeType : u"");
    return 0;
}

bool S3DStdXMLModelSaver::IsSupportedMIMEType(const char16_t* pwszMimeType) {
    return ModelFileTextEquals(pwszMimeType, u"application/x-xmlmdf");
}

// ------------------------------------------------------------ strings

void s3dReadChunkStrings(S3DStringList& list, SSystem::SChunkFile* pFile) {
    if (pFile == nullptr) {
        return;
    }
    const uint64_t nLength = pFile->GetLength();
    // This limit keeps the byte count within 32 bits: the largest accepted length gives 0x7FFFFFFF
    // units, and twice that is 0xFFFFFFFE. An odd last byte is dropped by the division.
    if (nLength > 0xFFFFFFFEu) {
        return;
    }
    const uint32_t nUnits = static_cast<uint32_t>(nLength / 2);
    SSystem::SArray<char16_t> units;
    units.SetCount(nUnits);
    // An array that did not reach the wanted size leaves the list untouched.
    if (units.GetLength() != nUnits) {
        return;
    }
    const uint32_t nRead = nUnits != 0 ? pFile->Read(units.GetData(), nUnits * 2) / 2 : 0;
    uint32_t nStart = 0;
    // Cuts at the zero units that were really read. The units a, 0, 0, b, 0 give three entries,
    // the middle one empty; the empty one must keep its place because records find strings by
    // index.
    for (uint32_t i = 0; i < nRead; ++i) {
        if (units[i] == 0) {
            auto* p = new SSystem::SString();
            p->AssignText(units.GetData() + nStart, static_cast<int>(i - nStart));
            list.Add(p);
            nStart = i + 1;
        }
    }
    // Text after the last zero still counts as a string, so a table without a final terminator
    // keeps its last name.
    if (nStart < nRead) {
        auto* p = new SSystem::SString();
        p->AssignText(units.GetData() + nStart, static_cast<int>(nRead - nStart));
        list.Add(p);
    }
}

int s3dWriteChunkStrings(SSystem::SChunkFile* pFile, const S3DStringList& list) {
    if (pFile == nullptr) {
        return 1;
    }
    SSystem::SArray<char16_t> units;
    for (uint32_t i = 0; i < list.GetLength(); ++i) {
        const SSystem::SString* p = list.GetAt(i);
        // A null entry writes nothing, not even a terminator, while an empty string writes one
        // zero unit and so keeps its index.
        if (p == nullptr) {
            continue;
        }
        for (uint32_t k = 0; k < p->GetLength(); ++k) {
            units.AddElement(p->GetText()[k]);
        }
        units.AddElement(0);
    }
    const uint32_t nBytes = units.GetLength() * 2;
    if (nBytes == 0) {
        return 0;
    }
    return pFile->Write(units.GetData(), nBytes) == nBytes ? 0 : 1;
}

// Gives the index of the first exact match, or -1. Null is looked up as the empty string.
int32_t s3dFindString(const S3DStringList& list, const char16_t* pwszText) {
    const char16_t* pwsz = pwszText != nullptr ? pwszText : u"";
    for (uint32_t i = 0; i < list.GetLength(); ++i) {
        const SSystem::SString* p = list.GetAt(i);
        if (p != nullptr && p->CompareText(pwsz) == 0) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

void s3dRegisterModelFiles() {
    S3DModelBuffer::SetModelLoader(s3dModelFormBinary, &ModelFileBinaryLoad);
    S3DModelBuffer::SetModelSaver(s3dModelFormBinary, &ModelFileBinarySave);
    S3DModelBuffer::SetModelLoader(s3dModelFormXML, &ModelFileXMLLoad);
    S3DModelBuffer::SetModelSaver(s3dModelFormXML, &ModelFileXMLSave);
}

}  // namespace MirelGL
