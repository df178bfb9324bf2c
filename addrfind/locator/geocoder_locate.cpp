// geocoder_locate.cpp: ZOLKGeocoder's forward side: one input record standardised (aliases, the choice of Matcher),
// matched, and laid out as result records; the descriptions of its inputs and outputs; batches.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "locator/geocoder.h"
#include "placecore/le_locator.h"
#include "placecore/le_properties.h"
#include "tze/tze_string.h"

namespace {

// Turns one input record into a match and hands the outcome back column by column.
// ZOLKGeocoder_locate clears what the previous query left, make_standardized checks the text,
// applies aliases and sets CurrMatcher, and the chosen Matcher then fills either g->result or its
// candidate list. ZOLKGeocoder_get_next_result walks these with current_result, so a locate has to
// come before it. ZOLKGeocoder_describe_output lists columns under the same conditions and in the
// same order as next_result_impl writes them, so a change to one needs the same change in the
// other.
TZ_COLUMN_DEF column(const char* name, int32_t type, int32_t size, int16_t digits) {
  TZ_COLUMN_DEF c{};
  // One byte is held back and the struct starts zeroed, so the name stays terminated even when
  // strncpy has to cut it.
  std::strncpy(c.column_name, name, sizeof c.column_name - 1);
  c.tze_type = type;
  c.size = size;
  c.decimal_digits = digits;
  c.nulls_allowed = 1;
  c.row_id_type = 3;
  return c;
}

}  // namespace

// Row order is column order. The two numbers after each column are the masks output_wanted tests:
// the first must share a bit with mode_mask, and the second must too unless it is 0. Status and
// Stan_addr carry 1 where the other rows carry 3, so a mode_mask with bit 2 but not bit 1 drops
// these two and can keep the rest.
const OutputDescriptor g_output_descriptors[G_DESCR_COUNT] = {
    {column("Shape", 8, 0, 0), 3, 0, OUTPUT_SOURCE_SHAPE},
    {column("Status", 5, 1, 0), 1, 0, OUTPUT_SOURCE_STATUS},
    {column("Score", 1, 4, 0), 3, 0, OUTPUT_SOURCE_SCORE},
    {column("Side", 5, 1, 0), 3, MODE_INTERPOLATE, OUTPUT_SOURCE_SIDE},
    {column("X", 4, 15, 4), 3, MODE_OUTPUT_XY, OUTPUT_SOURCE_X},
    {column("Y", 4, 15, 4), 3, MODE_OUTPUT_XY, OUTPUT_SOURCE_Y},
    {column("Stan_addr", 5, 79, 0), 1, MODE_OUTPUT_STAN_ADDR, OUTPUT_SOURCE_STAN_ADDR},
    {column("Ref_ID", 2, 9, 0), 3, MODE_OUTPUT_FID, OUTPUT_SOURCE_REF_ID},
    {column("Pct_along", 4, 15, 4), 3, MODE_OUTPUT_PERCENT_ALONG, OUTPUT_SOURCE_PERCENT_ALONG},
};
// Name and size are blank here because describe_output copies the template and fills in both for
// each standardised field.
const TZ_COLUMN_DEF g_stan_column_template = column("", 5, 0, 0);
// The size 0 is a placeholder: describe_output sets it to FormattedAddressBufLength on its own
// copy, since the length belongs to the geocoder and not to this shared constant.
const TZ_COLUMN_DEF g_match_addr_column = column("Match_addr", 5, 0, 0);
const TZ_COLUMN_DEF g_addr_type_column = column("Addr_type", 5, ADDR_TYPE_COL_SZ, 0);

namespace {

// CurrMatcher is 0 for addresses and 1 for intersections. make_standardized sets it for each
// record, so the answer holds only until the next locate.
Matcher* current(ZOLKGeocoder* g) { return g->Matchers[g->CurrMatcher]; }

// The type column is needed only where a record may be either kind: intersections are supported
// and the input type is not fixed to 1 or 2. Input description, output description and result
// writing share this test, which keeps their column counts equal.
bool with_type_column(const ZOLKGeocoder* g) { return g->input_address_type == 0 && g->support_intersections; }

// The copy comes from malloc because it ends up in arrays whose strings are released with free.
// Returns null when memory runs out, which callers have to check.
char* dup_text(const char* s) {
  size_t n = std::strlen(s) + 1;
  char* d = static_cast<char*>(std::malloc(n));
  if (d != nullptr) std::memcpy(d, s, n);
  return d;
}

// Whether an input's text can be carried whole: bytes that are not UTF-8, or an unpaired surrogate, cannot.
bool carried_whole(const LE_INPUT_DESC& d, const void* value) {
  // A null value has no text to lose and passes, as does a type other than 5 (char text) and 14
  // (char16_t text).
  if (value == nullptr) return true;
  if (d.tze_type == 5) return TZS_utf8_valid(static_cast<const char*>(value)) != 0;
  if (d.tze_type != 14) return true;
  const auto* wide = static_cast<const char16_t*>(value);
  std::string narrow(TZS_wstrlen(wide) * 3 + 1, '\0');  // three bytes a unit hold any character, a pair's four too
  return TZS_wstr_to_utf8_exact(narrow.data(), narrow.size(), wide, -1) == 0;
}

// An input whose text cannot be read whole is refused naming it as the locator names its inputs: read in part, or
// with its bad bytes dropped, it would be matched as another address than the one given.
int check_inputs(ZOLKGeocoder* g, int n, const LE_INPUT_DESC* descriptions, void** values) {
  for (int i = 0; i < n; ++i) {
    if (carried_whole(descriptions[i], values[i])) continue;
    // Raw inputs are named from DefaultInputFields. Standardised ones, and those past the end of
    // that list, are named by position counted from 1, so index 2 becomes "input 3".
    const std::string name = !g->standardized_input && i < g->NumDefaultInputFields && g->DefaultInputFields[i] != nullptr
                                 ? g->DefaultInputFields[i]
                                 : "input " + std::to_string(i + 1);
    return LE_FAIL_INFO(LE_CANNOT_CONVERT_PROPERTY, "input text in UTF-8", (name + " (not UTF-8)").c_str());
  }
  return 0;
}

int make_standardized(ZOLKGeocoder* g, int n, const LE_INPUT_DESC* descriptions, void** values) {
  // Reset before anything can fail: ZOLKGeocoder_locate uses the current Matcher on its failure
  // path too, and an intersection in the previous record must not decide this one.
  g->CurrMatcher = 0;
  // Null arrays are accepted only when there are no inputs; the checks and copies below read n
  // entries from both.
  if (n > 0 && (descriptions == nullptr || values == nullptr)) return LE_FAIL(LE_INVALID_POINTER, "inputs");
  int checked = check_inputs(g, n, descriptions, values);
  if (checked != 0) return checked;
  // Working copies (what the steps below change); inputs beyond the local arrays on the heap.
  std::vector<LE_INPUT_DESC> descs(descriptions, descriptions + (n > 0 ? n : 0));
  std::vector<void*> vals(values, values + (n > 0 ? n : 0));
  std::vector<std::string> texts;
  char** alias_values = nullptr;
  int alias_count = 0;
  // Aliases apply to raw input only. Input that arrives already standardised keeps its fields as
  // given.
  if (g->Pat != nullptr && !g->standardized_input && g->MKeyXXInd >= 0 && n >= 1) {
    texts.assign(static_cast<size_t>(n), std::string());
    std::vector<char*> keys(static_cast<size_t>(n));
    // Each input gets its own full-size buffer before the loop starts, so the pointers put into
    // keys stay valid while later inputs are converted.
    std::vector<std::vector<char>> bufs(static_cast<size_t>(n), std::vector<char>(GEOCODER_TEXT_SIZE, '\0'));
    for (int i = 0; i < n; ++i) {
      int rc = _LE_convert_to_string(descs[i].tze_type, vals[i], 0, GEOCODER_TEXT_SIZE, bufs[i].data());
      if (rc != 0) return LE_FAIL_CALL(rc, "_LE_convert_to_string(type, value, 0, 256, text)");
      keys[i] = bufs[i].data();
    }
    // A failed lookup, or an answer with a different number of values, is not an error: the record
    // goes on with the text it came with.
    if (PAT_get_alias(g->Pat, n, keys.data(), &alias_values, &alias_count) == 0 && alias_count == n) {
      for (int i = 0; i < n; ++i) {
        // A null entry means no alias for that input, which keeps its own type, size and value.
        if (alias_values[i] == nullptr) continue;
        descs[i].tze_type = 5;
        // The size counts the terminator, so an alias of 7 characters gets size 8. The value is
        // borrowed and not copied, so the alias text must last until Matcher_standardize has
        // returned.
        descs[i].size = static_cast<int32_t>(std::strlen(alias_values[i])) + 1;
        vals[i] = alias_values[i];
      }
    }
  }
  // Declared outside the branch that fills it because vals may point into it, and
  // Matcher_standardize reads vals at the end of the function.
  std::vector<char> upper(GEOCODER_TEXT_SIZE, '\0');
  // Without intersection support the whole choice is skipped and CurrMatcher stays 0.
  if (g->support_intersections) {
    if (g->standardized_input) {
      if (g->input_address_type == 1) {
        g->CurrMatcher = 0;
      } else if (g->input_address_type == 2) {
        g->CurrMatcher = 1;
      } else if (g->input_address_type == 0) {
        char type[GEOCODER_TEXT_SIZE] = "";
        // The type is the last input, where ZOLKGeocoder_describe_input places it. With no inputs
        // the text stays empty, equals neither A nor I, and the record is refused. Case does not
        // matter.
        if (n >= 1) _LE_convert_to_string(descs[n - 1].tze_type, vals[n - 1], 0, GEOCODER_TEXT_SIZE, type);
        if (STRICMP(type, "A") == 0)
          g->CurrMatcher = 0;
        else if (STRICMP(type, "I") == 0)
          g->CurrMatcher = 1;
        else
          return LE_FAIL_INFO(LE_INVALID_MOLV_INPUT_ADDR_TYPE, "Addr_type is A or I", type);
      }
    } else if (g->MKeyXXInd >= 0 && g->MKeyXXInd < n) {
      int i = g->MKeyXXInd;
      // The test reads the caller's descriptions and values, not the working copies, so an alias
      // has no say in whether the record is an intersection. When it is one, this upper-cased
      // original replaces the alias in vals.
      int rc = _LE_convert_to_string_uppercase(descriptions[i].tze_type, values[i], 0, 1, GEOCODER_TEXT_SIZE,
                                               upper.data());
      if (rc != 0) return LE_FAIL_CALL(rc, "_LE_convert_to_string_uppercase(type, value, 0, TRUE, 256, text)");
      if (Address_is_intersection(upper.data(), g->NumIntsecConnectors, g->IntsecConnectors)) {
        g->CurrMatcher = 1;
        descs[i].tze_type = 5;
        vals[i] = upper.data();
      }
    }
  }
  Matcher* m = current(g);
  // Cleared before standardising so that a failure cannot leave the previous record's standardised
  // address in the buffer.
  if (m->StanAddrBuf != nullptr) m->StanAddrBuf[0] = '\0';
  // For standardised input, -1 stands in place of the key field's index, since no input then holds
  // a whole address to be taken apart.
  int rc = Matcher_standardize(m, n, descs.data(), vals.data(), g->NumCurrMKeyFields, g->CurrMKeyFields,
                               g->standardized_input ? -1 : g->MKeyXXInd, &g->Pref, g->PreprocessInput);
  if (rc != 0) return LE_FAIL_CALL(rc, "Matcher_standardize(Matcher, n, descriptions, values, ...)");
  return 0;
}

// Writes "" with indicator 2 into each non-null output of count columns from *col on.
void write_empty(void** outputs, int16_t* indicators, int* col, int count) {
  for (int j = 0; j < count; ++j, ++*col) {
    // A null output loses only its text: the indicator is still written and the position still
    // moves, so later columns keep their places.
    if (outputs[*col] != nullptr) static_cast<char*>(outputs[*col])[0] = '\0';
    if (indicators != nullptr) indicators[*col] = LE_IND_VALUE;
  }
}

// Derives the letter from CurrMatcher, the reverse of how make_standardized reads it. The position
// moves on even if the copy fails; callers return the code at once, so the column is the last one
// written.
int write_addr_type(ZOLKGeocoder* g, void** outputs, int16_t* indicators, int* col) {
  const char* type = g->CurrMatcher == 1 ? "I" : "A";
  int rc = _LE_copy_value(type, outputs[*col], indicators != nullptr ? &indicators[*col] : nullptr, 5,
                          ADDR_TYPE_COL_SZ);
  ++*col;
  return rc;
}

// Whether the mode's outputs include the standard output d.
bool output_wanted(const ZOLKGeocoder* g, const OutputDescriptor& d) {
  // Both masks are tested against the same mode_mask. A row with preference mask 0 depends on the
  // mode alone, while X and Y also need the MODE_OUTPUT_XY bit.
  return (d.ModeMask & g->mode_mask) != 0 && (d.PrefMask == 0 || (d.PrefMask & g->mode_mask) != 0);
}

// Calls body(k, matcher, its number of candidate fields) for each enabled Matcher in order: 0, or the first code
// that is not.
template <class F>
int each_enabled_matcher(ZOLKGeocoder* g, F&& body) {
  for (int k = 0; k < 2; ++k) {
    // Both slots are read whatever the configuration, so Matchers[1] has to point to a Matcher
    // even when it is not enabled.
    Matcher* m = g->Matchers[k];
    if (!m->Enabled) continue;
    int nf = 0;
    int rc = Matcher_get_num_cand_fields(m, &nf);
    if (rc != 0) return LE_FAIL_CALL(rc, "Matcher_get_num_cand_fields(Matcher, &count)");
    if ((rc = body(k, m, nf)) != 0) return rc;
  }
  return 0;
}

// A Matcher without a key, or one whose count cannot be read, counts as 0 fields and so takes up
// no columns.
int key_field_count(Matcher* m) {
  int n = 0;
  if (m->MKey == nullptr || MKey_get_num_vars(m->MKey, &n) != 0) return 0;
  return n;
}

// Writes one record and moves current_result on, in one of three modes: standardised fields only,
// the single best result, or one candidate per call. LE_FINISHED marks the end. The caller's array
// needs a slot for each described column; in the columns this code writes itself a slot may be
// null, and indicators may be null as a whole.
int next_result_impl(ZOLKGeocoder* g, void** outputs, int16_t* indicators) {
  if (outputs == nullptr) return LE_FAIL(LE_INVALID_POINTER, "outputs != NULL");
  int col = 0;
  if (g->standardize_only) {
    if (g->current_result > 0) return LE_FINISHED;
    // Counted before the fields are written, so a call that fails is not repeated: the next one
    // answers LE_FINISHED.
    g->current_result++;
    for (int k = 0; k < 2; ++k) {
      Matcher* m = g->Matchers[k];
      if (!m->Enabled) continue;
      int nf = key_field_count(m);
      // Each enabled Matcher keeps its block of columns, and only the current one fills its block.
      // With 5 address fields and 8 intersection fields, an intersection gets 5 empty columns,
      // then its 8 values, then "I" in the 14th if there is a type column.
      if (k == g->CurrMatcher) {
        int rc = MKey_output_mkey_fields(m->MKey, reinterpret_cast<char**>(outputs + col),
                                         indicators != nullptr ? indicators + col : nullptr);
        if (rc != 0) return LE_FAIL_CALL(rc, "MKey_output_mkey_fields(MKey, outputs, indicators)");
        col += nf;
      } else {
        write_empty(outputs, indicators, &col, nf);
      }
    }
    if (with_type_column(g)) return write_addr_type(g, outputs, indicators, &col);
    return 0;
  }
  Candidate* c = nullptr;
  // Outside candidate mode there is exactly one record, given even when nothing matched; its
  // Status tells the caller so. In candidate mode an empty list means no record at all.
  if (!g->candidate_mode) {
    if (g->current_result > 0) return LE_FINISHED;
    c = g->result;
  } else {
    List* list = current(g)->Candidates;
    if (list == nullptr || g->current_result >= ListGetCount(list)) return LE_FINISHED;
    c = static_cast<Candidate*>(ListGet(list, g->current_result));
  }
  // The index is kept because Matcher_get_field_value needs the candidate's place in the list
  // after current_result has moved on. A candidate whose copy fails below is therefore skipped by
  // the next call.
  const int index = g->current_result++;
  // Status and Side are single characters, while their columns are text, so each is given a
  // terminator before _LE_copy_value reads it.
  char status[2] = {c->Status, '\0'};
  char side[2] = {c->Side, '\0'};
  for (int i = 0; i < G_DESCR_COUNT; ++i) {
    const OutputDescriptor& d = g->StdOutputDescriptors[i];
    // An unwanted output takes no column, so col advances only for those that are written.
    if (!output_wanted(g, d)) continue;
    const void* source = nullptr;
    switch (d.Source) {
      case OUTPUT_SOURCE_SHAPE:
        source = c->Shape;
        break;
      case OUTPUT_SOURCE_STATUS:
        source = status;
        break;
      case OUTPUT_SOURCE_SCORE:
        source = &c->Score;
        break;
      case OUTPUT_SOURCE_SIDE:
        source = side;
        break;
      case OUTPUT_SOURCE_X:
        source = &c->Pt.x;
        break;
      case OUTPUT_SOURCE_Y:
        source = &c->Pt.y;
        break;
      case OUTPUT_SOURCE_STAN_ADDR:
        source = c->StanAddr;
        break;
      case OUTPUT_SOURCE_REF_ID:
        source = &c->RefID;
        break;
      // Reached by the percent-along row, the one source in the table without a case of its own. A
      // new source needs its own case or it will report PercentAlong.
      default:
        source = &c->PercentAlong;
        break;
    }
    int rc = _LE_copy_value(source, outputs[col], indicators != nullptr ? &indicators[col] : nullptr,
                            d.ColumnDef.tze_type, d.ColumnDef.size);
    if (rc != 0) return LE_FAIL_CALL(rc, "_LE_copy_value(source, output, indicator, type, size)");
    ++col;
  }
  if (g->candidate_mode) {
    // Candidates come from the current Matcher alone, so the other one's fields are blanked to
    // keep the columns where describe_output put them.
    int rc = each_enabled_matcher(g, [&](int k, Matcher* m, int nf) {
      if (k != g->CurrMatcher) {
        write_empty(outputs, indicators, &col, nf);
        return 0;
      }
      for (int j = 0; j < nf; ++j, ++col) {
        if (outputs[col] != nullptr) {
          int rc = Matcher_get_field_value(m, index, j, static_cast<char*>(outputs[col]));
          if (rc != 0) return LE_FAIL_CALL(rc, "Matcher_get_field_value(Matcher, candidate, field, buffer)");
        }
        if (indicators != nullptr) indicators[col] = LE_IND_VALUE;
      }
      return 0;
    });
    if (rc != 0) return rc;
  }
  if (g->Pref.OutputMatchAddr || g->candidate_mode) {
    // A best result has no address to show when it is unmatched, or tied while MatchIfScoreTie is
    // off. The column is then blank but still present. Listed candidates are always formatted,
    // whatever their status.
    bool blank = !g->candidate_mode && (c->Status == CANDIDATE_UNMATCHED ||
                                        (c->Status == CANDIDATE_TIED && !g->Pref.MatchIfScoreTie));
    if (blank) {
      write_empty(outputs, indicators, &col, 1);
    } else {
      int rc = _ZOLKGeocoder_output_formatted_address_field_value(g, c, outputs[col],
                                                                  indicators != nullptr ? &indicators[col] : nullptr);
      if (rc != 0) return LE_FAIL_CALL(rc, "_ZOLKGeocoder_output_formatted_address_field_value(g, c, ...)");
      ++col;
    }
  }
  Matcher* m = current(g);
  int extra = 0;
  // A count that cannot be read is taken as no extra fields, the same choice as in
  // describe_output, so both sides still agree.
  if (Matcher_get_num_extra_fields(m, &extra) != 0) extra = 0;
  for (int j = 0; j < extra; ++j, ++col) {
    if (outputs[col] != nullptr) {
      int rc = Matcher_get_extra_field_value(m, c, j, static_cast<char*>(outputs[col]));
      if (rc != 0) return LE_FAIL_CALL(rc, "Matcher_get_extra_field_value(Matcher, candidate, field, buffer)");
    }
    if (indicators != nullptr) indicators[col] = LE_IND_VALUE;
  }
  // The best-result mode has no type column, even where the input has one; only candidates and
  // standardised records carry it.
  if (g->candidate_mode && with_type_column(g)) return write_addr_type(g, outputs, indicators, &col);
  return 0;
}

int add_column(std::vector<TZ_COLUMN_DEF>* cols, TZ_COLUMN_DEF def) {
  cols->push_back(def);
  return 0;
}

}  // namespace

// Gathers names and sizes in vectors, then copies them into arrays the caller owns: each name, the
// names array and, if asked for, the sizes array are to be freed. With no fields it succeeds with
// count 0 and null arrays. The type entry, when wanted, comes last and has no prefix.
int ZOLKGeocoder_describe_standardized_input(ZOLKGeocoder* g, const char* prefix, int with_type, int* count,
                                             char*** names, int32_t** sizes) {
  *count = 0;
  *names = nullptr;
  if (sizes != nullptr) *sizes = nullptr;
  std::vector<std::string> n;
  std::vector<int32_t> s;
  for (int k = 0; k < 2; ++k) {
    Matcher* m = g->Matchers[k];
    if (!m->Enabled || m->MKey == nullptr) continue;
    int nf = key_field_count(m);
    for (int i = 0; i < nf; ++i) {
      char name[ZOLK_FIELD_NAME_SIZE + 1] = "";
      int size = 0;
      MKey_get_var_info(m->MKey, i, name, &size);
      // The prefix holds one letter per Matcher, so it needs at least two characters. With "AI", a
      // field "Zone" present in both keys becomes "AZone" and "IZone", which keeps the column
      // names apart.
      std::string full = prefix != nullptr ? std::string(1, prefix[k]) + name : std::string(name);
      n.push_back(full);
      s.push_back(size);
    }
  }
  if (with_type) {
    n.emplace_back("Addr_type");
    s.push_back(ADDR_TYPE_COL_SZ);
  }
  if (n.empty()) return 0;
  char** out = static_cast<char**>(std::calloc(n.size(), sizeof(char*)));
  int32_t* out_sizes = static_cast<int32_t*>(std::calloc(n.size(), sizeof(int32_t)));
  if (out == nullptr || out_sizes == nullptr) {
    std::free(out);
    std::free(out_sizes);
    return LE_FAIL(LE_OUT_OF_MEMORY, "standardised field names");
  }
  for (size_t i = 0; i < n.size(); ++i) {
    out[i] = dup_text(n[i].c_str());
    out_sizes[i] = s[i];
    if (out[i] == nullptr) {
      // Only the names before i were allocated, so only those are released along with the two
      // arrays.
      for (size_t j = 0; j < i; ++j) std::free(out[j]);
      std::free(out);
      std::free(out_sizes);
      return LE_FAIL(LE_OUT_OF_MEMORY, "standardised field name");
    }
  }
  *count = static_cast<int>(n.size());
  *names = out;
  if (sizes != nullptr)
    *sizes = out_sizes;
  else
    std::free(out_sizes);
  return 0;
}

// Runs the forward query but returns no values; they are fetched afterwards with get_next_result.
// A record that cannot be standardised yields LE_NO_MATCH whatever the underlying code, so one bad
// record reads as unmatched.
int ZOLKGeocoder_locate(ILocate* self, int count, const LE_INPUT_DESC* descriptions, void** values) {
  return addrfind::guarded("ZOLKGeocoder_locate", [&]() -> int {
    ZOLKGeocoder* g = geocoder_of(self);
    if (g->result == nullptr) return LE_FAIL(LE_INVALID_VALUE, "geocoder initialised");
    g->current_result = 0;
    // Old candidates go first. If standardising then fails in candidate mode, the list is empty
    // and the first fetch answers LE_FINISHED instead of showing the previous record's candidates.
    for (int k = 0; k < (g->support_intersections ? 2 : 1); ++k)
      if (g->Matchers[k]->Candidates != nullptr) ListRemoveAll(g->Matchers[k]->Candidates);
    // A forward query ends any reverse query in progress, together with the streets collected for
    // a junction, so reverse results cannot be picked up again after a locate.
    if (g->ReverseQueryOpen) {
      IReverseACG_close_reverse_query_result(g->RevACG);
      g->ReverseQueryOpen = 0;
      if (g->ReverseJunctionStreets != nullptr) g->ReverseJunctionStreets->clear();
    }
    if (make_standardized(g, count, descriptions, values) != 0) {
      if (!g->candidate_mode) g->result->Status = CANDIDATE_UNMATCHED;
      Matcher_reset_candidate(current(g), g->result, 1);
      return LE_NO_MATCH;
    }
    // Nothing is matched here: the standardised fields wait in the current Matcher's key, where
    // next_result_impl reads them.
    if (g->standardize_only) return 0;
    if (g->candidate_mode) return Matcher_get_candidates(current(g), &g->Pref);
    return Matcher_get_best_result(current(g), g->result, &g->Pref);
  });
}

int ZOLKGeocoder_get_next_result(ILocate* self, void** outputs, int16_t* indicators) {
  return addrfind::guarded("ZOLKGeocoder_get_next_result",
                           [&] { return next_result_impl(geocoder_of(self), outputs, indicators); });
}

int ZOLKGeocoder_batch_locate(ILocate* self, LE_INSTANCE* instance, void* batch, int input_count,
                              const LE_INPUT_DESC* input_descriptions, void** inputs, LE_INPUT_CALLBACK input_callback,
                              int output_count, const LE_INPUT_DESC* output_definitions, void** outputs,
                              int16_t* output_indicators, LE_OUTPUT_CALLBACK output_callback) {
  ZOLKGeocoder* g = geocoder_of(self);
  int rc = IACG_batch_start(g->ACG);
  if (rc != 0) return LE_FAIL_CALL(rc, "IACG_batch_start(ACG)");
  rc = LE_default_batch_locate_loop(self, instance, batch, input_count, input_descriptions, inputs, input_callback,
                                    output_count, output_definitions, outputs, output_indicators, output_callback);
  // Runs whether the loop succeeded or not, so each successful start is paired with a finish. The
  // loop's code is what the caller gets.
  IACG_batch_finish(g->ACG);
  return rc;
}

// Describes either the configured raw fields or, for standardised input, the key fields of the
// enabled Matchers. The out arguments are cleared first and set only once all four arrays are
// complete, so a failure leaves count 0 and null pointers. The caller releases the arrays with
// ZOLKGeocoder_free_input_descriptions.
int ZOLKGeocoder_describe_input(ILocate* self, int* count, char*** names, char*** aliases, int32_t** required,
                                int32_t** sizes) {
  return addrfind::guarded("ZOLKGeocoder_describe_input", [&]() -> int {
    if (count == nullptr || names == nullptr || aliases == nullptr || required == nullptr || sizes == nullptr)
      return LE_FAIL(LE_INVALID_POINTER, "out arguments != NULL");
    ZOLKGeocoder* g = geocoder_of(self);
    *count = 0;
    *names = *aliases = nullptr;
    *required = *sizes = nullptr;
    std::vector<std::string> n, a;
    std::vector<int32_t> r, s;
    if (!g->standardized_input) {
      for (int i = 0; i < g->NumDefaultInputFields; ++i) {
        n.emplace_back(g->DefaultInputFields[i] != nullptr ? g->DefaultInputFields[i] : "");
        // The alias, required and size arrays may each be absent; the field then gets an empty
        // alias, is not required and has size 0.
        a.emplace_back(g->DefaultInputAliases != nullptr && g->DefaultInputAliases[i] != nullptr
                           ? g->DefaultInputAliases[i]
                           : "");
        r.push_back(g->DefaultInputFieldsRequired != nullptr ? g->DefaultInputFieldsRequired[i] : 0);
        s.push_back(g->DefaultInputFieldSizes != nullptr ? g->DefaultInputFieldSizes[i] : 0);
      }
    } else {
      int k = 0;
      char** names_std = nullptr;
      int32_t* sizes_std = nullptr;
      int rc = ZOLKGeocoder_describe_standardized_input(g, STAN_COLUMN_PREFIX_STRING, with_type_column(g), &k,
                                                        &names_std, &sizes_std);
      if (rc != 0) return rc;
      for (int i = 0; i < k; ++i) {
        n.emplace_back(names_std[i]);
        s.push_back(sizes_std[i]);
        r.push_back(1);
        std::string alias;
        // The type entry is last and unprefixed, so it must skip the alias lookup below, which
        // drops the first letter of the name.
        bool type_col = with_type_column(g) && i == k - 1;
        if (!type_col) {
          char value[LE_MAX_PROP_VALUE + 1];
          // The + 1 steps over the Matcher's prefix letter: "AZone" and "IZone" both look up
          // "MKeyAlias.Zone" and share one alias.
          std::string prop = std::string("MKeyAlias.") + (names_std[i] + 1);
          if (_LE_get_single_property(g->NumMKeyAliasProps, g->MKeyAliasProps, prop.c_str(), value) == 0) alias = value;
        }
        a.push_back(alias);
        std::free(names_std[i]);
      }
      std::free(names_std);
      std::free(sizes_std);
    }
    size_t m = n.size();
    // One spare element keeps the request above zero bytes, for which calloc may return null and
    // look like lack of memory. It also leaves a null after the last name.
    char** on = static_cast<char**>(std::calloc(m + 1, sizeof(char*)));
    char** oa = static_cast<char**>(std::calloc(m + 1, sizeof(char*)));
    int32_t* orq = static_cast<int32_t*>(std::calloc(m + 1, sizeof(int32_t)));
    int32_t* os = static_cast<int32_t*>(std::calloc(m + 1, sizeof(int32_t)));
    bool ok = on != nullptr && oa != nullptr && orq != nullptr && os != nullptr;
    // Stops at the first copy that fails. The arrays were zeroed, so entries not reached are null
    // when they are handed to the release function.
    for (size_t i = 0; ok && i < m; ++i) {
      on[i] = dup_text(n[i].c_str());
      oa[i] = dup_text(a[i].c_str());
      orq[i] = r[i];
      os[i] = s[i];
      ok = on[i] != nullptr && oa[i] != nullptr;
    }
    if (!ok) {
      ZOLKGeocoder_free_input_descriptions(self, static_cast<int>(m), on, oa, orq, os);
      return LE_FAIL(LE_OUT_OF_MEMORY, "input descriptions");
    }
    *count = static_cast<int>(m);
    *names = on;
    *aliases = oa;
    *required = orq;
    *sizes = os;
    return 0;
  });
}

int ZOLKGeocoder_free_input_descriptions(ILocate*, int count, char** names, char** aliases, int32_t* required,
                                         int32_t* sizes) {
  // The same arrays, allocated the same way, as the engine's own input descriptions.
  _LE_free_input_desc_from_properties(count, names, aliases, required, sizes);
  return 0;
}

int ZOLKGeocoder_describe_output(ILocate* self, int* count, TZ_COLUMN_DEF** definitions) {
  return addrfind::guarded("ZOLKGeocoder_describe_output", [&]() -> int {
    if (count == nullptr || definitions == nullptr) return LE_FAIL(LE_INVALID_POINTER, "count, definitions != NULL");
    ZOLKGeocoder* g = geocoder_of(self);
    *count = 0;
    *definitions = nullptr;
    std::vector<TZ_COLUMN_DEF> cols;
    if (g->standardize_only) {
      int k = 0;
      char** names = nullptr;
      int32_t* sizes = nullptr;
      // The type column is not asked for here because it is added below from g_addr_type_column,
      // which carries its full definition.
      int rc = ZOLKGeocoder_describe_standardized_input(g, STAN_COLUMN_PREFIX_STRING, 0, &k, &names, &sizes);
      if (rc != 0) return LE_FAIL_CALL(rc, "ZOLKGeocoder_describe_standardized_input(g, \"AI\", ...)");
      for (int i = 0; i < k; ++i) {
        TZ_COLUMN_DEF d = g_stan_column_template;
        estrncpy(d.column_name, names[i], sizeof d.column_name);
        d.size = sizes[i];
        add_column(&cols, d);
        std::free(names[i]);
      }
      std::free(names);
      std::free(sizes);
      if (with_type_column(g)) add_column(&cols, g_addr_type_column);
    } else {
      for (int i = 0; i < G_DESCR_COUNT; ++i) {
        const OutputDescriptor& d = g->StdOutputDescriptors[i];
        if (output_wanted(g, d)) add_column(&cols, d.ColumnDef);
      }
      if (g->candidate_mode) {
        int rc = each_enabled_matcher(g, [&](int, Matcher* m, int nf) {
          for (int i = 0; i < nf; ++i) {
            TZ_COLUMN_DEF d{};
            int rc = Matcher_describe_cand_field(m, i, &d);
            if (rc != 0) return LE_FAIL_CALL(rc, "Matcher_describe_cand_field(Matcher, i, &definition)");
            add_column(&cols, d);
          }
          return 0;
        });
        if (rc != 0) return rc;
      }
      if (g->Pref.OutputMatchAddr || g->candidate_mode) {
        TZ_COLUMN_DEF d = g_match_addr_column;
        // The width comes from the geocoder's own formatting buffer, so the column is as wide as
        // that buffer.
        d.size = g->FormattedAddressBufLength;
        add_column(&cols, d);
      }
      Matcher* m = current(g);
      int extra = 0;
      if (Matcher_get_num_extra_fields(m, &extra) != 0) extra = 0;
      for (int i = 0; i < extra; ++i) {
        TZ_COLUMN_DEF d{};
        int rc = Matcher_describe_extra_field(m, i, &d);
        if (rc != 0) return LE_FAIL_CALL(rc, "Matcher_describe_extra_field(Matcher, i, &definition)");
        add_column(&cols, d);
      }
      if (g->candidate_mode && with_type_column(g)) add_column(&cols, g_addr_type_column);
    }
    // The extra element keeps the size above zero when there are no columns, so a null result can
    // only mean that memory ran out.
    auto* out = static_cast<TZ_COLUMN_DEF*>(std::calloc(cols.size() + 1, sizeof(TZ_COLUMN_DEF)));
    if (out == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "output descriptions");
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!cols.empty()) std::memcpy(out, cols.data(), cols.size() * sizeof(TZ_COLUMN_DEF));
    *count = static_cast<int>(cols.size());
    *definitions = out;
    return 0;
  });
}

int ZOLKGeocoder_free_output_descriptions(ILocate*, TZ_COLUMN_DEF* definitions) {
  // The definitions are one calloc block with the column names held inside the structs, so a
  // single free releases everything and no count is needed.
  std::free(definitions);
  return 0;
}

int ZOLKGeocoder_describe_shape_parameters(ILocate* self, int32_t* shape_type, LE_COORDREF* coordref, int32_t* is_3d,
                                           int32_t* is_measured) {
  if (shape_type == nullptr || coordref == nullptr || is_3d == nullptr || is_measured == nullptr)
    return LE_FAIL(LE_INVALID_POINTER, "shape_type, coordref, is_3d, is_measured != NULL");
  ZOLKGeocoder* g = geocoder_of(self);
  // The shape's type and coordinate reference come from the ACG, so there is nothing to report
  // until one is attached.
  if (g->ACG == nullptr) return LE_FAIL(LE_INVALID_VALUE, "geocoder initialised");
  return IACG_get_shape_parameters(g->ACG, shape_type, coordref, is_3d, is_measured);
}
