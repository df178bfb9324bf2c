// guid.cpp: GUID comparison and text form, and the catalogue of interface, class and attribute ids that cross the
// location libraries (each written once as its braced text and read at compile time).
#include <cstdio>
#include <cstring>

#include "placecore/le_com.h"

namespace {

// Both cases are accepted: 'B' and 'b' give 11. Any other character, the terminator included,
// gives -1, which well_formed relies on to refuse a text.
constexpr int hex_digit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                : -1;
}

// Positions of the 32 hexadecimal digits in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
constexpr int kDigitAt[32] = {1,  2,  3,  4,  5,  6,  7,  8,  10, 11, 12, 13, 15, 16, 17, 18,
                              20, 21, 22, 23, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};

// Positions up to 38 are read with no length check, so the caller must guarantee 39 readable
// characters. id does so by its parameter type and CO_is_guid_text by strlen. The zero demanded at
// 38 rules out anything after the closing brace.
constexpr bool well_formed(const char* s) {
  if (s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-' || s[37] != '}' || s[38] != 0)
    return false;
  for (int i = 0; i < 32; ++i) {
    if (hex_digit(s[kDigitAt[i]]) < 0) return false;
  }
  return true;
}

// Call only with a text well_formed has accepted: a wrong character would give -1, stored as 255
// and mixed into the result. Digits 0 to 7 form first, 8 to 11 second, 12 to 15 third, and 16 to
// 31 the eight bytes of rest.
constexpr GUID parse(const char* s) {
  uint8_t n[32] = {};
  for (int i = 0; i < 32; ++i) n[i] = static_cast<uint8_t>(hex_digit(s[kDigitAt[i]]));
  GUID g{};
  // Each step moves the digits so far up by four bits and adds the next: "477C27D1" grows from 0x4
  // through 0x47 to 0x477C27D1. The fields are built as numbers, so the machine's byte order does
  // not matter.
  for (int i = 0; i < 8; ++i) g.first = (g.first << 4) | n[i];
  for (int i = 8; i < 12; ++i) g.second = static_cast<uint16_t>((g.second << 4) | n[i]);
  for (int i = 12; i < 16; ++i) g.third = static_cast<uint16_t>((g.third << 4) | n[i]);
  // Two digits make one byte, in the order written: "AAC6" gives 0xAA in rest[0] and 0xC6 in
  // rest[1].
  for (int i = 0; i < 8; ++i) g.rest[i] = static_cast<uint8_t>((n[16 + 2 * i] << 4) | n[17 + 2 * i]);
  return g;
}

// The array type admits only literals of 38 characters and the terminator; another length does not
// compile. A literal of the right length with a wrong character does compile, and yields an
// all-zero GUID.
constexpr GUID id(const char (&text)[39]) { return well_formed(text) ? parse(text) : GUID{}; }

}  // namespace

extern "C" {

// This and the next constant hold the same value, the standard COM id of IUnknown, at two
// addresses. Ids must therefore be compared by content, as CO_guid_equal does, not by pointer.
const GUID IID_IUnknown = id("{00000000-0000-0000-C000-000000000046}");
const GUID IID_IUNKNOWN = id("{00000000-0000-0000-C000-000000000046}");
const GUID IID_ILocate = id("{DAF80DA7-78C2-11D2-AAC6-00C04FA379E3}");
const GUID IID_IReverseLocate = id("{C8118747-F8C3-49EA-ACC2-735ADEF3A77C}");
const GUID IID_ILocatorFactory = id("{477C27D1-7F3C-11D2-AAC6-00C04FA379E3}");
const GUID IID_ILocatorFactory2 = id("{880C8DDD-2D6B-46E2-9EA5-6BD10A31B324}");
const GUID IID_IACG = id("{224489BF-AB3D-11D2-AADA-00C04FA379E3}");
const GUID IID_IReverseACG = id("{61E817CF-4F94-459E-B33B-E81A440EEA97}");
const GUID IID_IExprEval = id("{B3F5BA0C-BD66-480F-A50A-60FE616C362E}");
const GUID IID_IQueryEngine = id("{59B05482-EA39-11D3-AB52-00C04FA379E3}");
const GUID IID_IDynamicQE = id("{5E6F377A-E949-4BAC-8C3E-54D1D3F947C1}");
const GUID IID_IReverseQE = id("{F46CC494-1BDB-4528-926A-0E63BA0CB635}");
const GUID IID_IDeleteRecords = id("{1500C0EA-27FF-4643-A583-A285D8E7BF65}");
const GUID IID_IVersionCtl = id("{38C48F11-49BC-44DB-BF06-21EA29C2E99F}");
const GUID IID_IDBEnv = id("{5121252E-FF79-11D3-AB58-00C04FA379E3}");
const GUID IID_IStorageManager = id("{82EACE22-DED9-4ECF-925D-7E31CB7F7C9A}");
const GUID IID_IStorage = id("{FD346CCA-B4F9-4613-B969-D62B3295B3C0}");
const GUID IID_IStorageImpl = id("{37364893-630A-4E7F-A021-1E2906BA40F1}");
const GUID IID_ISequentialFile = id("{89ACC63E-C2BB-4E3B-935A-482C7A57680C}");
const GUID IID_IRandomAccessFile = id("{FD278955-28F7-44FE-8D42-0ED35C71A9C0}");
const GUID IID_IMemFile = id("{CA740AA7-1C5D-4329-B254-1512DD685E45}");
const GUID IID_ILRUNodeClient = id("{3087CCA7-60BC-49AC-B06D-6F39EAEAB498}");
const GUID IID_IBooster = id("{889B1632-2B13-4526-A1DD-BC0DE1F318B0}");
const GUID IID_IBoosterCreate = id("{F633F48F-8321-42DA-92B2-78B9BC0590DE}");
const GUID IID_IBoosterQE = id("{320E8D4C-1E04-4FE5-BA3C-62082EF55A87}");
const GUID IID_IRow = id("{006F0570-93B0-11D2-AACA-00C04FA379E3}");
const GUID IID_ITzeRow = id("{B62B2368-950B-11D2-AACB-00C04FA379E3}");
const GUID IID_IProgressor = id("{3141F2F1-38E2-11D1-8809-080009EC732A}");
const GUID IID_IStepProgressor = id("{CCDAD2C7-8EBC-11D1-8732-0000F8751720}");
const GUID IID_ITrackCancel = id("{34C20005-4D3C-11D0-92D8-00805F7C28B0}");
// This id and the next differ only in the last digit of the first group, 8 against C, so a
// comparison that left out first would confuse them.
const GUID LE_ENV_CONNECTION = id("{F66AD208-93D1-11D3-AB31-00C04FA379E3}");
const GUID LE_ENV_SSA_STREAM_INFO = id("{F66AD20C-93D1-11D3-AB31-00C04FA379E3}");
const GUID LE_ENV_PROGRESS_INDICATOR = id("{8E808576-22AC-11D4-AB6C-00C04FA379E3}");
const GUID LE_ENV_CANCEL_TRACKER = id("{48FBE194-326F-11D4-AB6F-00C04FA379E3}");
// A class named in a text is found by value, so changing an id here cuts off the texts that
// already hold it.
const GUID CLSID_ZOLKGeocoder = id("{D9052385-AB46-11D2-AADA-00C04FA379E3}");
const GUID CLSID_ZOLKLocatorFactory = id("{68F5E953-06FF-11D3-AAFD-00C04FA379E3}");
const GUID CLSID_NullLocatorFactory = id("{E7B76C90-5DD2-4900-8E89-507EA48E7DA3}");
const GUID CLSID_DummyACG = id("{0CD74639-E97C-4ABB-B627-AFFF13F2210E}");
const GUID CLSID_EdgeACG = id("{C9A0D86C-C1D3-11D2-AAE4-00C04FA379E3}");
const GUID CLSID_TableACG = id("{1845B140-FC3B-11D2-AAFA-00C04FA379E3}");
const GUID CLSID_TzeDBEnv = id("{78E9FDDC-001A-11D4-AB58-00C04FA379E3}");
const GUID CLSID_TzeQueryEngine = id("{A92CCAB2-EA4E-11D3-AB52-00C04FA379E3}");
const GUID CLSID_ExprEval = id("{70BB164D-BE6D-4956-B01B-8AD4C27BADFE}");
const GUID CLSID_Booster = id("{7D07F957-F1B1-4983-97EC-77494B5BBAD1}");
const GUID CLSID_BoosterQE = id("{893DC48C-507D-4D12-8A7F-8DF188F13223}");
const GUID CLSID_CalculatedQE = id("{F7306721-5F13-4E46-BED7-5B4083799745}");
const GUID CLSID_StandardizedQE = id("{DE155ABF-08B8-4742-9BDB-092AD7F8DEA3}");
const GUID CLSID_MemFile = id("{8BB19CBE-2FEF-44B8-B1AD-07F8F7BD9278}");
const GUID CLSID_PlainFile = id("{AB2A0F8E-B25E-4F89-99FB-7EF0B3C70664}");
const GUID CLSID_SubFile = id("{020F2B4D-F400-49F8-9C2A-54D93837DABB}");
const GUID CLSID_SubStorage = id("{7B176AFA-EB8F-4C2E-89CC-8DBBB3B2B547}");
const GUID CLSID_FileStorage = id("{1DF47C23-596E-4E2F-AB3A-29AE36210A22}");
const GUID CLSID_TableStorage = id("{8FA4AD8E-FDD5-445E-9677-9AE79B1AAC24}");

// A null pointer equals nothing, not even another null. Otherwise all sixteen bytes count: the
// three numbers first, then the eight bytes of rest.
int CO_guid_equal(const GUID* a, const GUID* b) {
  if (a == nullptr || b == nullptr) return 0;
  return a->first == b->first && a->second == b->second && a->third == b->third &&
                 std::memcmp(a->rest, b->rest, sizeof a->rest) == 0
             ? 1
             : 0;
}

// text must have room for 39 bytes. The result points at the terminator, not at the start, so a
// caller can go on writing there. Digits come out in upper case and padded with zeros, so a GUID
// read from lower-case text is not written back letter for letter.
char* CO_convert_guid_to_string(char* text, const GUID* g) {
  std::snprintf(text, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g->first),
                static_cast<unsigned>(g->second), static_cast<unsigned>(g->third), g->rest[0], g->rest[1], g->rest[2],
                g->rest[3], g->rest[4], g->rest[5], g->rest[6], g->rest[7]);
  return text + 38;
}

// The length is settled first because well_formed reads fixed positions up to 38. Null counts as
// not a GUID.
int CO_is_guid_text(const char* text) {
  if (text == nullptr || std::strlen(text) != 38) return 0;
  return well_formed(text) ? 1 : 0;
}

GUID* CO_convert_string_to_guid(const char* text, GUID* guid) {
  // Null comes back only for a null guid. A bad or null text still returns guid, filled with
  // zeros, so a caller that must notice it tests the text with CO_is_guid_text or looks for the
  // zero value.
  if (guid == nullptr) return nullptr;
  // Class ids come from locator properties: a text not exactly in the braced form names no class.
  *guid = CO_is_guid_text(text) ? parse(text) : GUID{};
  return guid;
}

}  // extern "C"
