// matcher.h: the Matcher, which joins one standardisation (STN) file and one match-rules (MAT) file to a candidate
// generator: it standardises an input into its match key, asks the generator (IACG) for candidate records, has the
// matching engine score them and turns the ranked result into Candidate records (normalised score, status letter,
// located point, field values); the matching preferences (MatchPref, match_pref.h) every Matcher operation reads; and the
// intersection test of an input text.
//
// Shared rules: 0 success or a negative code. LE_NO_MATCH, LE_CAND_LOW_SCORE and the status letters are results
// and are not recorded; every other failure is recorded where it occurs. A Matcher belongs to the thread of its
// geocoder; only Matcher_init takes the engine's master lock (inside MKey_create and Stan_init).
#pragma once

#include <stdint.h>

#include "locator/match_keys.h"
#include "locator/match_pref.h"
#include "placecore/le_files.h"
#include "placecore/le_interfaces.h"
#include "placecore/le_packages.h"

extern "C" {

enum { CANDIDATE_STAN_ADDR_SIZE = 80 };
enum { CANDIDATE_MATCHED = 'M', CANDIDATE_TIED = 'T', CANDIDATE_UNMATCHED = 'U' };

// One scored candidate. Made with Candidate_create, freed with Candidate_free (which frees CandBuf and Shape).
typedef struct Candidate {
  char* CandBuf;  // the generator's record laid out by the Matcher's MFields; length + 1 bytes, zero-terminated
  int16_t Score;  // engine raw score, then the normalised score 0..100
  char Side;      // 'L', 'R' or 0
  double PercentAlong;  // 0..100
  LE_SHAPE* Shape;      // the feature's shape, then the located point
  LE_POINT Pt;
  double Z;
  char Status;  // 'M', 'T' or 'U'
  char StanAddr[CANDIDATE_STAN_ADDR_SIZE];  // at most 79 characters
  int32_t RefID;                            // -1 when none
} Candidate;

enum { MATCHER_FILENAME_SIZE = 32 };

// Zero-filled when the geocoder allocates it; Matcher_init fills it, Matcher_close empties it.
typedef struct Matcher {
  LE_INSTANCE* LeInstance;
  IACG* ACG;  // not owned
  struct MKey* MKey;
  ZOLK_STAN* StanHandle;
  ZOLK_MATCHER* MtHandle;
  ZOLK_RULES* Rules;
  ZOLK_CANDLIST* CandList;
  ZOLK_RESULT* MatchResult;
  int32_t MaxCandScore;
  char FilenameMAT[MATCHER_FILENAME_SIZE];  // at most 31 characters
  char FilenameSTN[MATCHER_FILENAME_SIZE];
  List* MFields;      // MAT fields, then the extra output fields
  List* Candidates;   // Candidate records of the last candidate-mode match
  Candidate* TieCand;  // spare for reading the second-ranked candidate
  int Enabled;         // set by the geocoder when this Matcher serves its input address type
  int IsIntersection;
  LE_COORDREF* Coordref;
  char* StanAddrBuf;
  ZOLK_LIB* ZolkLib;  // not owned
  int32_t NumExtraFields;
  int32_t FirstExtraField;  // the number of MAT fields
} Matcher;

// Separators of the standardised address text: after a non-empty value, after an empty one.
extern const char g_stan_addr_sep[];        // " | "
extern const char g_stan_addr_empty_sep[];  // "| "

// Sets up the Matcher (match key, standardiser, engine matcher and rules, MAT fields and extra fields, the
// generator's coordinate reference, buffers). On failure the Matcher is closed and the code returned: -12 (engine
// matcher), LE_MT_LOAD_FAILED (info: the MAT file name, and the engine's file and line), the codes of match_keys.h,
// -1 (candidate list).
int Matcher_init(Matcher* matcher, LE_INSTANCE* instance, ZOLK_LIB* lib, const char* mat_file, const char* stn_file,
                 IACG* acg, int is_intersection, int count, LE_PROPERTY** properties);
// Releases everything held and clears each field; a second close does nothing.
int Matcher_close(Matcher* matcher);
// Fills the match key from n inputs: input single_line (when >= 0) standardised, inputs i != single_line set into
// field_names[i] (i < k; missing inputs set empty), then each entry of preprocess (a List of PreprocessInput, or
// null) evaluated; builds the standardised address text when pref->OutputStanAddress. A failure clears the key.
int Matcher_standardize(Matcher* matcher, int n, const LE_INPUT_DESC* descriptions, void** values, int k,
                        char** field_names, int single_line, MatchPref* pref, List* preprocess);
// 1 when the (upper-cased) text holds one of the connectors as the Matcher counts them, each counted find
// overwritten by '&' and blanks; else 0. The text is trimmed in place.
int Address_is_intersection(char* text, int count, char** connectors);
// The best candidate into result (status 'M', 'T' or 'U'; reset unless matched, or tied with MatchIfScoreTie).
// 0, LE_NO_MATCH, LE_CAND_LOW_SCORE, LE_TOO_MANY_CANDIDATES or a failure; -65 null result.
int Matcher_get_best_result(Matcher* matcher, Candidate* result, MatchPref* pref);
// Every candidate scoring at least MinCandScore into Candidates, best first. Codes as above.
int Matcher_get_candidates(Matcher* matcher, MatchPref* pref);
// The number of MAT fields / of extra fields. -66 before Matcher_init; -65 null out.
int Matcher_get_num_cand_fields(Matcher* matcher, int* count);
int Matcher_get_num_extra_fields(Matcher* matcher, int* count);
// Column definition of MAT field i / extra field i: name, type 5, size, nulls allowed 1, row-id type 3 (decimal
// digits untouched).
int Matcher_describe_cand_field(Matcher* matcher, int i, TZ_COLUMN_DEF* definition);
int Matcher_describe_extra_field(Matcher* matcher, int i, TZ_COLUMN_DEF* definition);
// Field i of Candidates[candidate] / extra field i of candidate, trimmed, into buffer (the field's Size + 1 bytes).
// A null buffer does nothing.
int Matcher_get_field_value(Matcher* matcher, int candidate, int i, char* buffer);
int Matcher_get_extra_field_value(Matcher* matcher, Candidate* candidate, int i, char* buffer);
// Clears extra fields, score, side, reference id, percent and point (largest double), the shape (made nil), and
// the standardised address when clear_address is set.
int Matcher_reset_candidate(Matcher* matcher, Candidate* candidate, int clear_address);

// Matching steps the two modes share: the generator's candidates given to the engine and scored; rank r loaded
// into c; rank r loaded and located.
int Matcher_match(Matcher* matcher, MatchPref* pref, int* candidate_count);
int Matcher_load_candidate(Matcher* matcher, int rank, Candidate* c);
int Matcher_process_candidate(Matcher* matcher, int rank, Candidate* c, MatchPref* pref);

// A zero-filled Candidate with a zero-filled CandBuf of length + 1 bytes. -65; -12 (the record may be set: the
// caller frees it).
int Candidate_create(Candidate** out, int length);
void Candidate_free(Candidate* candidate);
// A List whose elements are freed with Candidate_free.
List* NewCandidateList(void);

}  // extern "C"
