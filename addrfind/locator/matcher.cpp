// matcher.cpp: the Matcher: an input standardised into its match key, the candidate generator's records scored by
// the matching engine, and the ranked result turned into located Candidates with normalised scores.
#include "locator/matcher.h"

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "library/af_component.h"
#include "locator/geometry.h"
#include "locator/preprocess_input.h"

extern "C" {
// The separator after an empty value has no leading space, because the separator before it already
// ended in one. Values "12", "" and "MAIN" therefore join as "12 | | MAIN".
const char g_stan_addr_sep[] = " | ";
const char g_stan_addr_empty_sep[] = "| ";
}

namespace {

void candidate_free(void* element, int) { Candidate_free(static_cast<Candidate*>(element)); }

// No range check here, so callers check the index first. The one list holds both kinds of field:
// match fields from 0 up to FirstExtraField, extra output fields from there on.
const MField* field_at(const Matcher* m, int index) {
  return static_cast<const MField*>(ListGet(m->MFields, index));
}

// Field values are texts at their offsets, cut to their sizes and trimmed.
void copy_field(const Candidate* c, const MField* f, char* buffer) {
  // Reading Size bytes at Offset stays inside the record because Matcher_init refuses any field
  // that runs past the candidate length. The caller's buffer needs Size + 1 bytes, since the NUL
  // goes in before trimming.
  std::memcpy(buffer, c->CandBuf + f->Offset, static_cast<size_t>(f->Size));
  buffer[f->Size] = '\0';
  Trim(buffer);
}

void describe(const MField* f, TZ_COLUMN_DEF* definition) {
  estrncpy(definition->column_name, f->Name, sizeof definition->column_name);
  definition->tze_type = 5;
  // The size leaves out the NUL that copy_field writes, so a value buffer must be one byte larger
  // than the column size.
  definition->size = f->Size;
  definition->nulls_allowed = 1;
  definition->row_id_type = 3;
}

// Bytes of the standardised address text: each key field with a separator after it (the last one's holds the NUL).
size_t stan_addr_capacity(MKey* mkey) {
  int count = 0;
  // Starts at 1 for the NUL and adds 3 per field for the longer separator: fields of 10 and 5
  // bytes give 1 + 13 + 8 = 22.
  size_t capacity = 1;
  MKey_get_num_vars(mkey, &count);
  for (int i = 0; i < count; ++i) {
    char name[ZOLK_FIELD_NAME_SIZE];
    int size = 0;
    if (MKey_get_var_info(mkey, i, name, &size) == 0) capacity += static_cast<size_t>(size) + 3;
  }
  return capacity;
}

// The standardised address: every key value in key order, " | " after a value and "| " after an empty one.
void build_stan_addr(Matcher* m) {
  int count = 0;
  MKey_get_num_vars(m->MKey, &count);
  size_t capacity = stan_addr_capacity(m->MKey);
  char* out = m->StanAddrBuf;
  size_t used = 0;
  out[0] = '\0';
  auto append = [&](const char* text) {
    size_t n = std::strlen(text);
    // Text that doesn't fit is cut so that one byte stays for the NUL. With capacity 22 and 20
    // bytes used, a 5-byte text is cut to 22 - 20 - 1 = 1 byte.
    if (used + n + 1 > capacity) n = capacity > used + 1 ? capacity - used - 1 : 0;
    std::memcpy(out + used, text, n);
    used += n;
    out[used] = '\0';
  };
  for (int i = 0; i < count; ++i) {
    char name[ZOLK_FIELD_NAME_SIZE], value[256];
    int size = 0;
    MKey_get_var_info(m->MKey, i, name, &size);
    MKey_get_field_value(m->MKey, name, value, sizeof value);
    append(value);
    // The last value gets no separator, so the text ends with the value itself.
    if (i + 1 < count) append(value[0] != '\0' ? g_stan_addr_sep : g_stan_addr_empty_sep);
  }
}

// Drops what one Matcher_match call left behind. The result is ended before the candidate list it
// was scored from, and either may be missing if the match stopped early.
void reset_match_case(Matcher* m) {
  if (m->MatchResult != nullptr) ZOLK_mtEndMatch(m->MtHandle, &m->MatchResult);
  if (m->CandList != nullptr) ZOLK_mtFreeCands(m->MtHandle, &m->CandList);
}

int locate_along_line(Matcher* m, Candidate* c, const MatchPref* pref) {
  // The sign carries the side of the street: right is negative, left positive, and a candidate
  // with no known side stays on the line itself.
  double offset = c->Side == 'R' ? -pref->OffsetRefUnits : c->Side == 'L' ? pref->OffsetRefUnits : 0.0;
  double p = c->PercentAlong * 0.01;
  if (p < 0.0) p = 0.0;
  if (p > 1.0) p = 1.0;
  double e = pref->Squeeze * 0.01;
  // At half the line cut from each end nothing is left but the middle, so larger values are held
  // there; otherwise 1 - 2e would turn negative and reverse the direction.
  if (e > 0.5) e = 0.5;
  // Maps the percentage onto the part of the line left after the cut. With Squeeze 10 and
  // PercentAlong 25, e is 0.1 and the position is 0.1 + 0.8 * 0.25 = 0.3.
  double position = e + (1.0 - 2.0 * e) * p;
  int rc = arc_calc_along(c->Shape, &c->Pt, &c->Z, offset, position, pref->UnitFactor, pref->UseGeoOffset);
  (void)m;
  return rc != 0 ? LE_FAIL_CALL(rc, "arc_calc_along") : 0;
}

// Steps 3 to 7 of processing a candidate: its shape from the generator, then its point.
int place_candidate(Matcher* m, Candidate* c, const MatchPref* pref) {
  int rc = 0;
  // The shape is created once per Candidate and then reused, so a result passed in again for
  // another address keeps its shape object.
  if (c->Shape == nullptr && (rc = LE_shape_create(m->LeInstance, m->Coordref, &c->Shape)) != 0)
    return LE_FAIL_CALL(rc, "LE_shape_create");
  int32_t at_end = 0;
  // Set before the call so that a reference ID from an earlier use of this candidate cannot
  // survive.
  c->RefID = -1;
  if ((rc = IACG_get_candidate_parameters(m->ACG, c->CandBuf, c->Shape, &c->RefID, &at_end)) != 0)
    return LE_FAIL_CALL(rc, "IACG get_candidate_parameters");
  // A record without geometry isn't an error: the candidate becomes unmatched and the call still
  // succeeds.
  if (LE_shape_is_nil(c->Shape)) {
    c->Status = CANDIDATE_UNMATCHED;
    return 0;
  }
  bool three_d = LE_shape_is_3D(c->Shape) != 0;
  // Point data has no line to interpolate on, so offset and squeeze play no part, and c->Shape
  // keeps the geometry the generator gave.
  if (LE_shape_is_point(c->Shape)) {
    // The first point (of a multipoint too).
    int32_t n = 0;
    if ((rc = LE_shape_get_num_points(c->Shape, 0, 0, &n)) != 0) return LE_FAIL_CALL(rc, "LE_shape_get_num_points");
    if (n < 1) return LE_FAIL(LE_INVALID_VALUE, "LE_shape_get_num_points");
    std::vector<LE_POINT> pts(static_cast<size_t>(n));
    // Zero-filled and passed on only for 3D shapes, so that Z comes out as 0 for flat data.
    std::vector<double> zs(static_cast<size_t>(n), 0.0);
    if ((rc = LE_shape_get_points(c->Shape, 0, 0, &n, pts.data(), three_d ? zs.data() : nullptr, nullptr)) != 0)
      return LE_FAIL_CALL(rc, "LE_shape_get_points");
    c->Pt = pts[0];
    c->Z = zs[0];
    // A point stands for one end of its street, so the percentage is either 0 or 100 and replaces
    // the engine's figure.
    c->PercentAlong = at_end ? 100.0 : 0.0;
    return 0;
  }
  c->Z = 0.0;
  if (pref->Interpolate) {
    locate_along_line(m, c, pref);  // recorded; the candidate keeps the point it got
  } else {
    // The label point of a line is its middle (the shape package labels areas only).
    if ((rc = arc_calc_along(c->Shape, &c->Pt, nullptr, 0.0, 0.5, pref->UnitFactor, pref->UseGeoOffset)) != 0)
      return LE_FAIL_CALL(rc, "arc_calc_along");
    if (three_d) {
      double lo = 0.0, hi = 0.0;
      if ((rc = LE_shape_get_Zrange(c->Shape, 0, &lo, &hi)) != 0) return LE_FAIL_CALL(rc, "LE_shape_get_Zrange");
      // Without interpolation the height is the middle of the shape's Z range, not the height at
      // the middle point: a range of 10 to 30 gives 20.
      c->Z = (lo + hi) / 2.0;
    }
  }
  // Overwrites the line in c->Shape with the located point. Whatever needs the line, such as the Z
  // range above, has to be read before this.
  if ((rc = LE_shape_generate_point(1, &c->Pt, three_d ? &c->Z : nullptr, nullptr, c->Shape)) != 0)
    return LE_FAIL_CALL(rc, "LE_shape_generate_point");
  return 0;
}

// One best-match pass.
int best_pass(Matcher* m, Candidate* result, MatchPref* pref) {
  int count = 0;
  int rc = Matcher_match(m, pref, &count);
  if (rc == 0) {
    rc = Matcher_process_candidate(m, 0, result, pref);
    if (rc == 0 && result->Status == CANDIDATE_MATCHED) {
      // A score below MinMatchScore leaves rc at 0, so it doesn't set off the fallback; one below
      // MinCandScore does, through LE_CAND_LOW_SCORE. With limits 60 and 10, a score of 40 is
      // simply unmatched.
      if (result->Score < pref->MinMatchScore) {
        result->Status = CANDIDATE_UNMATCHED;
      } else if (Matcher_load_candidate(m, 1, m->TieCand) == 0 && m->TieCand->Score == result->Score) {
        result->Status = CANDIDATE_TIED;
      }
    }
  }
  // Runs on failure too, because Matcher_match can return with the query open and a partly filled
  // candidate list.
  IACG_close_query_result(m->ACG);
  reset_match_case(m);
  return rc;
}

// One candidate-mode pass; *generated: the number of candidates given to the engine.
int candidates_pass(Matcher* m, MatchPref* pref, int* generated) {
  int count = 0;
  int rc = Matcher_match(m, pref, &count);
  *generated = count;
  Candidate* spare = nullptr;
  if (rc == 0) {
    int16_t length = 0;
    IACG_return_candidate_len(m->ACG, m->IsIntersection, &length);
    for (int r = 0; r < count && rc == 0; ++r) {
      // A new candidate is made only when the last one went into the list; one rejected for its
      // low score is used again for the next rank.
      if (spare == nullptr && (rc = Candidate_create(&spare, length)) != 0) break;
      // A candidate that could not be located comes back as 0 and is still listed, with its status
      // unmatched.
      int done = Matcher_process_candidate(m, r, spare, pref);
      if (done == LE_CAND_LOW_SCORE) continue;
      if (done != 0) {
        rc = done;
        break;
      }
      // ListAdd's outcome is judged by the count: if it didn't grow, the candidate still belongs
      // to spare and is freed below.
      int before = ListGetCount(m->Candidates);
      ListAdd(m->Candidates, spare);
      if (ListGetCount(m->Candidates) == before) {
        rc = LE_FAIL(LE_OUT_OF_MEMORY, "Matcher_get_candidates");
        break;
      }
      // The list owns the candidate now; without this the clean-up below would free it a second
      // time.
      spare = nullptr;
    }
  }
  Candidate_free(spare);
  IACG_close_query_result(m->ACG);
  reset_match_case(m);
  return rc;
}

}  // namespace

// The record buffer has one byte more than length and starts zeroed, so a zero or negative length
// still gives an empty string. If the buffer can't be allocated, *out still holds the structure,
// and the caller must pass it to Candidate_free.
extern "C" int Candidate_create(Candidate** out, int length) {
  if (out == nullptr) return LE_FAIL(LE_INVALID_POINTER, "Candidate_create");
  *out = static_cast<Candidate*>(std::calloc(1, sizeof(Candidate)));
  if (*out == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "Candidate_create");
  (*out)->RefID = -1;
  (*out)->CandBuf = static_cast<char*>(std::calloc(static_cast<size_t>(length > 0 ? length : 0) + 1, 1));
  if ((*out)->CandBuf == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "Candidate_create");
  return 0;
}

extern "C" void Candidate_free(Candidate* candidate) {
  if (candidate == nullptr) return;
  std::free(candidate->CandBuf);
  LE_shape_free(candidate->Shape);
  std::free(candidate);
}

extern "C" List* NewCandidateList(void) { return ListBasicNew(candidate_free, nullptr); }

// Also cleans up after a failed Matcher_init, so it copes with members that were not reached. The
// match case and the rules go before the engine handle, since freeing the case needs that handle.
// Pointers are cleared so that later calls find no key or field list and report an invalid value.
extern "C" int Matcher_close(Matcher* m) {
  if (m == nullptr) return 0;
  reset_match_case(m);
  if (m->Rules != nullptr) ZOLK_mtFreeRules(&m->Rules);
  if (m->MtHandle != nullptr) ZOLK_mtClose(m->MtHandle);
  m->MtHandle = nullptr;
  Stan_close(&m->StanHandle);
  MKey_free(m->MKey);
  m->MKey = nullptr;
  ListDelete(m->MFields);
  m->MFields = nullptr;
  ListDelete(m->Candidates);
  m->Candidates = nullptr;
  Candidate_free(m->TieCand);
  m->TieCand = nullptr;
  LE_coordref_free(m->Coordref);
  m->Coordref = nullptr;
  std::free(m->StanAddrBuf);
  m->StanAddrBuf = nullptr;
  m->NumExtraFields = m->FirstExtraField = 0;
  m->MaxCandScore = 0;
  return 0;
}

// Each step runs only while rc is 0, and the order matters: the standardiser, the engine and the
// rules all need the key created first. The Matcher must be zeroed beforehand, as a failure at any
// step hands it to Matcher_close, which looks at members not yet set.
extern "C" int Matcher_init(Matcher* m, LE_INSTANCE* instance, ZOLK_LIB* lib, const char* mat_file,
                            const char* stn_file, IACG* acg, int is_intersection, int count,
                            LE_PROPERTY** properties) {
  if (m == nullptr || lib == nullptr || mat_file == nullptr || stn_file == nullptr || acg == nullptr)
    return LE_FAIL(LE_INVALID_VALUE, "Matcher_init");
  m->LeInstance = instance;
  m->ZolkLib = lib;
  m->IsIntersection = is_intersection;
  m->ACG = acg;
  estrncpy(m->FilenameMAT, mat_file, MATCHER_FILENAME_SIZE);
  estrncpy(m->FilenameSTN, stn_file, MATCHER_FILENAME_SIZE);
  int rc = MKey_create(lib, m->FilenameSTN, &m->MKey);
  if (rc == 0) rc = Stan_init(lib, &m->StanHandle, m->MKey, m->FilenameSTN);
  if (rc == 0 && ZOLK_mtInit(&m->MtHandle, m->MKey->MkHandle) != 0) rc = LE_FAIL(LE_OUT_OF_MEMORY, "ZOLK_mtInit");
  if (rc == 0 && ZOLK_mtLoad(m->MtHandle, m->FilenameMAT, m->MKey->KeyName, 0, &m->Rules) != 0) {
    char engine[ZOLK_ERROR_TEXT_SIZE] = {}, info[ZOLK_ERROR_TEXT_SIZE + 64];
    ZOLK_LibGetErrorText(lib, engine, sizeof engine);
    if (engine[0] != '\0') {
      std::snprintf(info, sizeof info, "%s (%s)", m->FilenameMAT, engine);
    } else {
      std::snprintf(info, sizeof info, "%s", m->FilenameMAT);
    }
    rc = LE_FAIL_INFO(LE_MT_LOAD_FAILED, "ZOLK_mtLoad", info);
  }
  if (rc == 0) {
    m->MFields = NewMFieldList();
    m->MaxCandScore = 0;
    rc = m->MFields != nullptr ? MFieldList_read_match_rules(m->MFields, m->FilenameMAT, lib, &m->MaxCandScore, count,
                                                             properties, &m->FirstExtraField)
                               : LE_FAIL(LE_OUT_OF_MEMORY, "NewMFieldList");
    // The extra fields are the tail of the list: with 12 fields and FirstExtraField 9 there are 3,
    // at indexes 9 to 11.
    if (rc == 0) m->NumExtraFields = ListGetCount(m->MFields) - m->FirstExtraField;
  }
  int32_t shape_type = 0, is_3d = 0, is_measured = 0;
  if (rc == 0 && (rc = LE_coordref_create(instance, &m->Coordref)) != 0) LE_FAIL_CALL(rc, "LE_coordref_create");
  if (rc == 0 && (rc = IACG_get_shape_parameters(acg, &shape_type, m->Coordref, &is_3d, &is_measured)) != 0)
    LE_FAIL_CALL(rc, "IACG get_shape_parameters");
  if (rc == 0) {
    m->StanAddrBuf = static_cast<char*>(std::calloc(stan_addr_capacity(m->MKey), 1));
    if (m->StanAddrBuf == nullptr) rc = LE_FAIL(LE_OUT_OF_MEMORY, "Matcher_init");
  }
  int16_t length = 0;
  if (rc == 0 && (rc = IACG_return_candidate_len(acg, is_intersection, &length)) != 0)
    LE_FAIL_CALL(rc, "IACG return_candidate_len");
  // The fields are read from the generator's records by offset: each must lie within a record.
  for (int i = 0; rc == 0 && i < ListGetCount(m->MFields); ++i) {
    const MField* f = field_at(m, i);
    // A field may end exactly at the record's end: in a 60-byte record, offset 50 with size 10
    // passes and size 11 fails. The error then names the source of the field, the output property
    // or the match file.
    if (f->Offset + f->Size <= length) continue;
    char info[160];
    if (f->IsExtra) {
      std::snprintf(info, sizeof info, "AdditionalOutputField = %s", f->Name);
      rc = LE_FAIL_INFO(LE_INVALID_PROPERTY_VALUE, "Matcher_init", info);
    } else {
      std::snprintf(info, sizeof info, "%s: %s past the %d-byte candidate", m->FilenameMAT, f->Name, length);
      rc = LE_FAIL_INFO(LE_INVALID_MAT_FILE, "Matcher_init", info);
    }
  }
  if (rc == 0 && (m->Candidates = NewCandidateList()) == nullptr) rc = LE_FAIL(LE_FAILURE, "NewCandidateList");
  // TieCand needs a full-length record buffer, because loading the runner-up copies its whole
  // record.
  if (rc == 0) rc = Candidate_create(&m->TieCand, length);
  if (rc != 0) Matcher_close(m);
  return rc;
}

// Fills the key in layers, later ones overriding earlier: the single line first, then the separate
// inputs, then the preprocessing, and last the address text built from the finished key.
// single_line is the index of the whole-address input, negative when there is none.
extern "C" int Matcher_standardize(Matcher* m, int n, const LE_INPUT_DESC* descriptions, void** values, int k,
                                   char** field_names, int single_line, MatchPref* pref, List* preprocess) {
  if (m == nullptr || m->MKey == nullptr) return LE_FAIL(LE_INVALID_VALUE, "Matcher_standardize");
  auto input_text = [&](int i, char* text) {
    text[0] = '\0';
    // An input index past the n supplied values reads as empty text rather than past the arrays.
    if (i < n && descriptions != nullptr && values != nullptr)
      _LE_convert_to_string(descriptions[i].tze_type, values[i], 0, 256, text);
    Trim(text);
  };
  // A failure partway empties both the key and the address text, so that a half-standardised
  // address can't be matched or reported.
  auto fail = [&](int rc) {
    MKey_reset(m->MKey);
    if (m->StanAddrBuf != nullptr) m->StanAddrBuf[0] = '\0';
    return rc;
  };
  char text[256];
  if (single_line >= 0) {
    input_text(single_line, text);
    int rc = Stan_standardize(m->StanHandle, m->MKey, text);
    if (rc != 0) return fail(rc);
  }
  for (int i = 0; i < k; ++i) {
    if (i == single_line || field_names == nullptr || field_names[i] == nullptr) continue;
    input_text(i, text);
    // An input left empty says nothing: what the standardiser read from a whole address in the single line (its
    // city, ZIP, state) stands.
    if (single_line >= 0 && text[0] == '\0') continue;
    // Without a single line, empty inputs get here too and blank their key field.
    int rc = MKey_set_field_value(m->MKey, field_names[i], text);
    if (rc != 0) return fail(rc);
  }
  for (int i = 0; preprocess != nullptr && i < ListGetCount(preprocess); ++i) {
    int rc = PreprocessInput_evaluate_mkey(static_cast<PreprocessInput*>(ListGet(preprocess, i)), m->MKey);
    if (rc != 0) return fail(rc);
  }
  if (pref != nullptr && pref->OutputStanAddress && m->StanAddrBuf != nullptr) build_stan_addr(m);
  return 0;
}

// Rewrites connectors in place and returns 1 if it found one. With connector "AND", "MAIN AND 1ST"
// becomes "MAIN &   1ST". The search is case-sensitive.
extern "C" int Address_is_intersection(char* text, int count, char** connectors) {
  if (text == nullptr) return 0;
  Trim(text);
  size_t length = std::strlen(text);
  int found = 0;
  for (int c = 0; c < count && connectors != nullptr; ++c) {
    const char* connector = connectors[c];
    size_t n = connector != nullptr ? std::strlen(connector) : 0;
    if (n == 0) continue;
    for (char* p = std::strstr(text, connector); p != nullptr; p = std::strstr(p + 1, connector)) {
      size_t at = static_cast<size_t>(p - text);
      // A connector at the very start or end has no street on one side, so it doesn't count: in
      // "MAIN AND", 5 + 3 reaches the length 8.
      if (at == 0 || at + n >= length) continue;
      // Connectors longer than one character must stand between spaces, which keeps the "AND" in
      // "SANDY ST" from matching. A single character such as "&" needs no spaces around it.
      if (n > 1 && (!ISSPACE(static_cast<unsigned char>(p[-1])) || !ISSPACE(static_cast<unsigned char>(p[n]))))
        continue;
      p[0] = '&';
      // Padding with spaces keeps the text the same length, so length and the positions still to
      // be searched remain valid.
      std::memset(p + 1, ' ', n - 1);
      found = 1;
    }
  }
  return found;
}

// Gathers the generator's records for the current key and has the engine score them. On return the
// query, the candidate list and the result are left open for the caller to read; the caller must
// then close the query and call reset_match_case, whatever the return code.
extern "C" int Matcher_match(Matcher* m, MatchPref* pref, int* candidate_count) {
  if (candidate_count != nullptr) *candidate_count = 0;
  int16_t length = 0;
  int rc = IACG_return_candidate_len(m->ACG, m->IsIntersection, &length);
  if (rc == 0) rc = IACG_query(m->ACG, m->IsIntersection, m->MKey, pref);
  if (rc != 0) return rc;
  if (ZOLK_mtNewList(m->MtHandle, length, &m->CandList) != 0) return LE_FAIL(LE_FAILURE, "ZOLK_mtNewList");
  int count = 0;
  char* buffer = nullptr;
  while ((rc = IACG_get_next_candidate(m->ACG, &buffer)) == 0) {
    int added = ZOLK_mtNewCand(m->MtHandle, m->CandList, buffer);
    if (added == ZOLK_MAX_CANDIDATES) return LE_FAIL(LE_TOO_MANY_CANDIDATES, "ZOLK_mtNewCand");
    if (added != 0) return LE_FAIL(LE_FAILURE, "ZOLK_mtNewCand");
    ++count;
    // Updated record by record, so the caller has the right number even when a later step fails;
    // Matcher_get_candidates relies on it to decide on the fallback.
    if (candidate_count != nullptr) *candidate_count = count;
  }
  // LE_FINISHED is the normal end of the records; any other code means the generator failed.
  if (rc != LE_FINISHED) return rc;
  int scored = ZOLK_mtMatch(m->MtHandle, m->Rules, m->CandList, &m->MatchResult);
  if (scored == 0 || scored == ZOLK_WARNING) return 0;
  // Nothing to score is no match; an engine that cannot score is a failure, not "no match".
  if (scored == ZOLK_NO_CANDIDATE) return LE_NO_MATCH;
  char engine[ZOLK_ERROR_TEXT_SIZE] = {};
  ZOLK_LibGetErrorText(m->ZolkLib, engine, sizeof engine);
  return LE_FAIL_INFO(LE_FAILURE, "ZOLK_mtMatch", engine);
}

// Copies the record of a zero-based rank into c->CandBuf, which must hold a full candidate record.
// The engine is given the rank as a negative number counted from one, so rank 0 is sent as -1 and
// rank 1 as -2.
extern "C" int Matcher_load_candidate(Matcher* m, int rank, Candidate* c) {
  int16_t raw = 0;
  char side = 0;
  float percent = -1.0f;
  int rc = ZOLK_mtGetCand(m->MtHandle, m->MatchResult, static_cast<int16_t>(-(rank + 1)), c->CandBuf, &raw, &side,
                          &percent);
  // A rank the engine cannot give is no candidate: its old values must not stand in for it.
  if (rc == ZOLK_NO_CANDIDATE) return LE_NO_MATCH;
  if (rc != 0 && rc != ZOLK_WARNING) return LE_FAIL(LE_FAILURE, "ZOLK_mtGetCand");
  c->Side = side;
  // A percentage outside 0 to 100, including the initial -1, becomes 50, which locate_along_line
  // puts at the middle of the line whatever the squeeze.
  c->PercentAlong = (percent < 0.0f || percent > 100.0f) ? 50.0 : static_cast<double>(percent);
  c->Score = MatchNormalizeScore(raw, m->MaxCandScore);
  return 0;
}

extern "C" int Matcher_process_candidate(Matcher* m, int rank, Candidate* c, MatchPref* pref) {
  int rc = Matcher_load_candidate(m, rank, c);
  if (rc != 0) {
    c->Status = CANDIDATE_UNMATCHED;
    return rc;
  }
  // Checked before any geometry is fetched, so weak candidates cost no shape work.
  if (c->Score < pref->MinCandScore) {
    c->Status = CANDIDATE_UNMATCHED;
    return LE_CAND_LOW_SCORE;
  }
  c->Status = CANDIDATE_MATCHED;
  // place_candidate allocates vectors, which can throw, hence the guarded call.
  if (addrfind::guarded("Matcher_process_candidate", [&] { return place_candidate(m, c, pref); }) != 0) {
    // Recorded where it failed; the candidate stands unmatched without a shape.
    c->Status = CANDIDATE_UNMATCHED;
    return c->Shape != nullptr ? LE_shape_make_nil(c->Shape) : 0;
  }
  return 0;
}

extern "C" int Matcher_reset_candidate(Matcher* m, Candidate* c, int clear_address) {
  if (c == nullptr) return LE_FAIL(LE_INVALID_VALUE, "Matcher_reset_candidate");
  // A NUL in the first byte is enough to make an extra field read as empty. It writes to the
  // candidate's own record, not to the Matcher.
  for (int i = 0; m != nullptr && m->MFields != nullptr && i < m->NumExtraFields; ++i)
    c->CandBuf[field_at(m, m->FirstExtraField + i)->Offset] = '\0';
  c->Score = 0;
  c->Side = 0;
  c->RefID = -1;
  // DBL_MAX marks the position as not set. Status is left alone, so the caller can still tell a
  // tie from no match.
  c->PercentAlong = DBL_MAX;
  c->Pt.x = c->Pt.y = DBL_MAX;
  if (clear_address) c->StanAddr[0] = '\0';
  return c->Shape != nullptr ? LE_shape_make_nil(c->Shape) : 0;
}

extern "C" int Matcher_get_best_result(Matcher* m, Candidate* result, MatchPref* pref) {
  if (result == nullptr) return LE_FAIL(LE_INVALID_POINTER, "Matcher_get_best_result");
  if (m == nullptr || pref == nullptr || m->MKey == nullptr) return LE_FAIL(LE_INVALID_VALUE, "Matcher_get_best_result");
  result->Status = CANDIDATE_UNMATCHED;
  // The first pass works on a copy with the fallback switched off, which leaves the caller's
  // preferences as they were.
  MatchPref first = *pref;
  first.UseFallback = 0;
  int rc = best_pass(m, result, &first);
  // The second pass runs only if the first found nothing or its best score was below MinCandScore.
  // A tie, or a candidate that couldn't be located, returns 0 and doesn't lead here.
  if ((rc == LE_NO_MATCH || rc == LE_CAND_LOW_SCORE) && pref->UseFallback) {
    result->Status = CANDIDATE_UNMATCHED;
    rc = best_pass(m, result, pref);
  }
  // Copied for unmatched input too; the reset below is told to keep the address. The text is the
  // one left by the last Matcher_standardize call.
  if (pref->OutputStanAddress) estrncpy(result->StanAddr, m->StanAddrBuf, CANDIDATE_STAN_ADDR_SIZE);
  if (result->Status == CANDIDATE_UNMATCHED || (result->Status == CANDIDATE_TIED && !pref->MatchIfScoreTie))
    Matcher_reset_candidate(m, result, 0);
  return rc;
}

extern "C" int Matcher_get_candidates(Matcher* m, MatchPref* pref) {
  if (m == nullptr || pref == nullptr || m->Candidates == nullptr)
    return LE_FAIL(LE_INVALID_VALUE, "Matcher_get_candidates");
  // Candidate indexes from an earlier call no longer hold after this.
  ListRemoveAll(m->Candidates);
  MatchPref first = *pref;
  first.UseFallback = 0;
  int generated = 0;
  int rc = candidates_pass(m, &first, &generated);
  // Here the fallback needs an empty first query: if it produced even one record, the looser pass
  // is not tried.
  if ((rc == LE_NO_MATCH || rc == LE_CAND_LOW_SCORE) && generated == 0 && pref->UseFallback)
    rc = candidates_pass(m, pref, &generated);
  return rc;
}

// FirstExtraField doubles as the number of match fields, because those come first in the list.
extern "C" int Matcher_get_num_cand_fields(Matcher* m, int* count) {
  if (m == nullptr || m->MFields == nullptr) return LE_FAIL(LE_INVALID_VALUE, "Matcher_get_num_cand_fields");
  if (count == nullptr) return LE_FAIL(LE_INVALID_POINTER, "Matcher_get_num_cand_fields");
  *count = m->FirstExtraField;
  return 0;
}

extern "C" int Matcher_get_num_extra_fields(Matcher* m, int* count) {
  if (m == nullptr || m->MFields == nullptr) return LE_FAIL(LE_INVALID_VALUE, "Matcher_get_num_extra_fields");
  if (count == nullptr) return LE_FAIL(LE_INVALID_POINTER, "Matcher_get_num_extra_fields");
  *count = m->NumExtraFields;
  return 0;
}

extern "C" int Matcher_describe_cand_field(Matcher* m, int i, TZ_COLUMN_DEF* definition) {
  if (m == nullptr || m->MFields == nullptr || i < 0 || i >= m->FirstExtraField)
    return LE_FAIL(LE_INVALID_VALUE, "Matcher_describe_cand_field");
  if (definition == nullptr) return LE_FAIL(LE_INVALID_POINTER, "Matcher_describe_cand_field");
  describe(field_at(m, i), definition);
  return 0;
}

extern "C" int Matcher_describe_extra_field(Matcher* m, int i, TZ_COLUMN_DEF* definition) {
  if (m == nullptr || m->MFields == nullptr || i < 0 || i >= m->NumExtraFields)
    return LE_FAIL(LE_INVALID_VALUE, "Matcher_describe_extra_field");
  if (definition == nullptr) return LE_FAIL(LE_INVALID_POINTER, "Matcher_describe_extra_field");
  // Extra fields are numbered from 0 for the caller and shifted here to their place in the shared
  // list.
  describe(field_at(m, m->FirstExtraField + i), definition);
  return 0;
}

// Reads from the list filled by Matcher_get_candidates, so candidate is an index into the latest
// results. A null buffer returns success before anything else is checked.
extern "C" int Matcher_get_field_value(Matcher* m, int candidate, int i, char* buffer) {
  if (buffer == nullptr) return 0;
  if (m == nullptr || m->Candidates == nullptr || i < 0 || i >= m->FirstExtraField || candidate < 0 ||
      candidate >= ListGetCount(m->Candidates))
    return LE_FAIL(LE_INVALID_VALUE, "Matcher_get_field_value");
  copy_field(static_cast<const Candidate*>(ListGet(m->Candidates, candidate)), field_at(m, i), buffer);
  return 0;
}

// Takes the candidate itself rather than an index, so it also serves the single result of
// Matcher_get_best_result, which is not in the list.
extern "C" int Matcher_get_extra_field_value(Matcher* m, Candidate* candidate, int i, char* buffer) {
  if (buffer == nullptr) return 0;
  if (m == nullptr || m->MFields == nullptr || candidate == nullptr || i < 0 || i >= m->NumExtraFields)
    return LE_FAIL(LE_INVALID_VALUE, "Matcher_get_extra_field_value");
  copy_field(candidate, field_at(m, m->FirstExtraField + i), buffer);
  return 0;
}
