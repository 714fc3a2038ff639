// Structures: C-like records laid out in bytes. A structure class
// (ODStructuredPointerClass) holds named members at fixed offsets with their
// sizes, alignments and initial values, and the default image of one
// record's bytes. Values of a structure type are structured pointers
// (ODStructuredPointer): windows on an ODArrayBuffer read as arrays of
// records, whose members are numeric references (or nested pointers) into
// the member's bytes. "Structure" (ODStructureClass) is the default base of
// every structure and carries the constructors, "equals" and "sizeof".
//
// Layouts are byte layouts: a member of object type keeps 4 bytes and is
// never read or written as a host pointer. Sizes and offsets are kept in 64
// bits and limited to 0x7FFFFFFF, so every product and sum is checked before
// it can reach past a buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "common/script/od_array_buffer.h"
#include "common/script/od_class.h"
#include "common/script/od_object.h"
#include "common/script/od_typed_pointer.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODCode;
class ODCodeAnnotation;
class ODContext;
class ODStructuredPointerClass;

// One member of a structure.
struct QGX_EXPORT ODStructuredMember {
    ODStructuredMember() = default;
    // Copies the entry; the initial value gains a count.
    ODStructuredMember(const ODStructuredMember& other);
    ODStructuredMember& operator=(const ODStructuredMember& other);
    ODStructuredMember(ODStructuredMember&& other) noexcept;
    ODStructuredMember& operator=(ODStructuredMember&& other) noexcept;
    // Releases the initial value (its last count deletes it) and clears it.
    ~ODStructuredMember();

    SSystem::SString m_strName;
    int64_t m_nOffset = 0;  // byte offset in the record
    int64_t m_nSize = 0;    // element size, times the count for arrays
    uint32_t m_attributes = 0;
    // 0-8 a single value of the element-type table; 9 a structure, an
    // object reference or any array.
    int32_t m_nElementType = odElementStructure;
    // Not counted. For an array of a primitive type, the typed pointer class
    // of the element type.
    ODClass* m_pClass = nullptr;
    ODObject* m_pInitialValue = nullptr;  // counted; may be null
    ODCode* m_pDeclaration = nullptr;     // declaring token; may be null

    // The annotation of the member's declaration, or null.
    ODCodeAnnotation* GetAnnotation() const;
};

// A structure class.
class QGX_EXPORT ODStructuredPointerClass : public ODTypedArrayPointerClass {
    VSL_DECLARE_DYNAMIC(ODStructuredPointerClass)
public:
    // Largest record size and member byte size.
    static constexpr int64_t kMaxSize = 0x7FFFFFFF;

    // A base structure and where it starts in the record.
    struct BaseEntry {
        ODStructuredPointerClass* m_pStructure;  // not counted
        int64_t m_nOffset;
    };

    // Element type 9; no image, members or bases; size 0, packing 8,
    // alignment 1.
    ODStructuredPointerClass(ODClass* pClassOfClass, const char16_t* pwszName);
    ~ODStructuredPointerClass() override;

    // --- class operations ---
    // Base "Structure" when none is set, then DefineMembers; initialized.
    void Initialize(ODContext* pContext) override;
    // The prototype becomes a structured pointer of this class without
    // buffer.
    void DefineMembers(ODContext* pContext) override;
    // Rounds the size up to the alignment; keeps the image (resized to the
    // size) only when it holds a non-zero byte.
    void CompleteDefinition(ODContext* pContext) override;
    ODObject* NewDefaultValue(ODContext* pContext) override;
    // nKind 1 (explicit) also converts a base structure's pointer to this
    // derived structure when the bytes are there.
    ODObject* CastInstance(ODContext* pContext, ODObject* pObject, int32_t nKind) override;
    // The class's own lines, then one line per member in offset order.
    void WriteInstanceMemberDeclarations(ODContext* pContext, SSystem::SString& strText) override;
    uint64_t GetElementSize() override;
    uint64_t GetElementAlignment() override;
    // The class's own name.
    const char16_t* GetElementTypeName() override;

    // --- layout ---
    // ODClass::SetBaseClass; a structure base also gives its members, size,
    // packing and alignment (not its image).
    void SetBaseClass(ODContext* pContext, ODClass* pBase);
    // ODClass::AddInterface; a structure is also embedded at the next offset
    // of its alignment, and its members join unless the name is present.
    void AddBaseStructure(ODContext* pContext, ODClass* pStructure);
    // Lays out one member after the others (natural size and alignment,
    // packing 8). The entry takes over the caller's count on the initial
    // value. A negative count, or a size beyond kMaxSize, raises an error and
    // adds nothing.
    void AddMember(ODContext* pContext, const char16_t* pwszName, ODClass* pMemberClass,
                   uint32_t nAttributes, int64_t nCount, ODObject* pInitialValue,
                   ODCode* pDeclaration);
    // The member of that name (the latest added of several), or null.
    const ODStructuredMember* FindMember(const char16_t* pwszName) const;
    // Where the structure starts inside this one (0 for this class), or -1.
    int64_t OffsetOf(const ODStructuredPointerClass* pStructure) const;
    // Writes an initial value into the image at [nOffset, nOffset + nLength).
    void SetInitialValue(ODContext* pContext, int64_t nOffset, int64_t nLength,
                         int32_t nElementType, ODClass* pMemberClass, ODObject* pValue);
    // A new buffer of nCount records, each a copy of the image; null after
    // raising an error for a negative or too large count or when memory
    // runs out.
    ODArrayBuffer* NewInitializedBuffer(ODContext* pContext, int64_t nCount);
    // Copies the image into each of nCount records at pData (the caller
    // checked that nCount x size bytes are there).
    void FillRecords(uint8_t* pData, int64_t nCount) const;

    int64_t GetSize() const { return m_nSize; }
    int64_t GetAlignment() const { return m_nAlignment; }
    const std::vector<ODStructuredMember>& GetMembers() const { return m_members; }
    const std::vector<uint8_t>& GetImage() const { return m_image; }
    // The members in increasing offset order (ties in name order).
    std::vector<const ODStructuredMember*> GetMembersByOffset() const;

    // The messages.
    static constexpr const char16_t* kNested = u"構造体が入れ子になっています";
    static constexpr const char16_t* kBadInitialValue = u"構造体メンバの不正な初期値です";
    static constexpr const char16_t* kBadStructureInitialValue = u"構造体の初期値が不正です";
    static constexpr const char16_t* kBadArrayLength = u"構造体メンバの配列長が不正です";
    static constexpr const char16_t* kTooLarge = u"構造体が大きすぎます";
    static constexpr const char16_t* kNoStructure = u"構造体情報がありません";

    // --- fields ---
    std::vector<uint8_t> m_image;               // one record's initial bytes, or empty
    std::vector<ODStructuredMember> m_members;  // in name order
    int64_t m_nSize = 0;
    int64_t m_nPacking = 8;
    int64_t m_nAlignment = 1;
    std::vector<BaseEntry> m_bases;

private:
    // Grows the image to n bytes (new bytes zero); false when memory runs
    // out (an error is raised).
    bool ExtendImage(ODContext* pContext, int64_t nSize);
    // Inserts the entry at its name's place, before any of the same name.
    void InsertMember(const ODStructuredMember& member);
};

// "Structure".
class QGX_EXPORT ODStructureClass : public ODStructuredPointerClass {
    VSL_DECLARE_DYNAMIC(ODStructureClass)
public:
    ODStructureClass(ODClass* pClassOfClass, const char16_t* pwszName);
    ~ODStructureClass() override;

    // Base "Uint8Pointer" when none is set, then DefineMembers; initialized.
    void Initialize(ODContext* pContext) override;
    // The three constructors, "equals" and both "sizeof".
    void DefineMembers(ODContext* pContext) override;
};

// Type id 9: a window read as an array of records of a structure class.
class QGX_EXPORT ODStructuredPointer : public ODTypedArrayPointer {
    VSL_DECLARE_DYNAMIC(ODStructuredPointer)
public:
    // No buffer; the element size is the structure's size.
    explicit ODStructuredPointer(ODStructuredPointerClass* pClass);
    ~ODStructuredPointer() override;

    // The structure class (null when the class is none).
    ODStructuredPointerClass* GetStructure() const;
    // Drops the buffer; the element size is the structure's size.
    void MakeEmpty(ODContext* pContext);

    ODTypedArrayPointer* NewSameKind(ODContext* pContext, ODArrayBuffer* pBuffer, int64_t nOffset,
                                     int64_t nLength) override;

    // --- object operations ---
    bool Equals(ODObject* pOther) override;
    // Keeps the buffer when the context keeps it for the next record
    // (ODContext::KeepRecordBuffer), else Reset.
    void ResetIntoPool(ODContext* pContext) override;
    ODObject* Clone(ODContext* pContext) override;
    // A deep copy: a new buffer holding the old one's bytes.
    ODObject* Duplicate(ODContext* pContext) override;
    ODObject* GetElementAt(ODContext* pContext, int64_t nIndex) override;
    ODObject* SetElementAt(ODContext* pContext, int64_t nIndex, ODObject* pValue) override;
    int64_t GetElementCount() override;
    int64_t GetMaxLength() override;
    ODObject* GetMember(ODContext* pContext, const char16_t* pwszName) override;
    ODObject* SetMember(ODContext* pContext, const char16_t* pwszName, ODObject* pValue) override;
    ODObject* Assign(ODContext* pContext, ODObject* pRight) override;

    // The messages.
    static constexpr const char16_t* kElementAssignment = u"構造体配列への代入操作は無効です";
    static constexpr const char16_t* kShortPointer = u"不正な構造体ポインタのメンバ参照です";
    static constexpr const char16_t* kNullMember = u"null を代入しようとしています";
    static constexpr const char16_t* kUndefinedMember = u" は未定義のメンバです";
    static constexpr const char16_t* kCannotConvert = u"ポインタ型を変換できません";
};

}  // namespace Ondrel
