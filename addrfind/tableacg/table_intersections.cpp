// table_intersections.cpp: intersections of the table candidate generator: the end nodes the left and right street
// requests leave behind are folded per side, joined where both sides have a node at exactly the same point, and
// every distinct pair of streets meeting there becomes one point candidate in the left request's layout: segments
// of one street that carry another city or ZIP on either side of the junction (a border) still make one, and a
// street named as both streets makes none.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tableacg/table_acg.h"

extern "C" {

int int_node_comp_func(const void* a, const void* b) {
  const IntNode* l = *static_cast<IntNode* const*>(a);
  const IntNode* r = *static_cast<IntNode* const*>(b);
  // Exact equality only; a difference that is not a number counts as greater.
  double d = l->Pt.x - r->Pt.x;
  if (d == 0.0) d = l->Pt.y - r->Pt.y;
  if (d == 0.0) return 0;
  return d < 0.0 ? -1 : 1;
}

int IntNodeInfo_merge(IntNode* target, const IntNode* source, int source_side, int target_side) {
  for (int i = 0; i < source->SegCount[source_side]; ++i) {
    int32_t& n = target->SegCount[target_side];
    if (n >= INT_NODE_MAX_SEGS)
      return LE_FAIL(LE_TZEACG_TOO_MANY_INTSEC_SEGMENTS, "IntNodeInfo_merge(target, source, side, side)");
    target->SegIndex[target_side][n] = source->SegIndex[source_side][i];
    target->SegAtEnd[target_side][n] = source->SegAtEnd[source_side][i];
    ++n;
  }
  return 0;
}

}  // extern "C"

namespace {

// The nodes of one request sorted by place, each run of equal places folded into its first node (which the
// request's list still owns).
int fold_side(List* nodes, std::vector<IntNode*>* out) {
  std::vector<IntNode*> all;
  all.reserve(static_cast<size_t>(ListGetCount(nodes)));
  // A point that is not a number meets nothing (and would leave the order without a meaning).
  for (int i = 0; i < ListGetCount(nodes); ++i) {
    auto* n = static_cast<IntNode*>(ListGet(nodes, i));
    if (std::isfinite(n->Pt.x) && std::isfinite(n->Pt.y)) all.push_back(n);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](IntNode* a, IntNode* b) { return int_node_comp_func(&a, &b) < 0; });
  for (IntNode* n : all) {
    if (!out->empty() && int_node_comp_func(&out->back(), &n) == 0) {
      int rc = IntNodeInfo_merge(out->back(), n, 0, 0);
      if (rc != 0) return rc;
    } else {
      out->push_back(n);
    }
  }
  return 0;
}

// One side's (candidate text, at-end flag) pairs of a node, sorted by text, a pair dropped when its first s
// characters equal those of the last pair kept.
std::vector<std::pair<const char*, char>> street_pairs(const IntNode* node, int side, List* candidates, int s) {
  std::vector<std::pair<const char*, char>> pairs;
  for (int i = 0; i < node->SegCount[side]; ++i) {
    auto* text = static_cast<const char*>(ListGet(candidates, node->SegIndex[side][i]));
    if (text != nullptr) pairs.emplace_back(text, node->SegAtEnd[side][i]);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return std::strcmp(a.first, b.first) < 0; });
  std::vector<std::pair<const char*, char>> kept;
  for (const auto& p : pairs)
    if (kept.empty() || std::strncmp(kept.back().first, p.first, static_cast<size_t>(s)) != 0) kept.push_back(p);
  return kept;
}

// The parts of a junction candidate that name its two streets (the fields of street 1 and street 2 of the rules):
// candidates at one node that agree in them are one junction of one pair of streets, whatever city, ZIP or state
// their segments carry. Without the rules' fields every match field of both texts counts.
std::string street_pair_key(const List* fields, const char* joined, const char* left, const char* right, int s) {
  const int n = fields != nullptr ? ListGetCount(fields) : 0;
  if (n == 0) {
    const size_t size = static_cast<size_t>(s);
    return std::string(left, strnlen(left, size)) + '|' + std::string(right, strnlen(right, size));
  }
  std::string key;
  for (int i = 0; i < n; ++i) {
    auto* f = static_cast<const MField*>(ListGet(const_cast<List*>(fields), i));
    if (f->IntersectionStreet == 0 || f->Offset < 0 || f->Offset + f->Size > s) continue;
    key.append(joined + f->Offset, static_cast<size_t>(f->Size));
  }
  return key;
}

// Whether a junction candidate names one street twice: each field of street 1 (PREDIR1 …) holds what its field of
// street 2 (PREDIR2 …) holds, letter case and trailing blanks aside. A street meets itself at every node between two
// of its segments, and that is no junction of two streets.
bool names_one_street(const List* fields, const char* joined, int s) {
  const int n = fields != nullptr ? ListGetCount(fields) : 0;
  bool compared = false;
  auto text = [&](const MField* f) {
    std::string t(joined + f->Offset, static_cast<size_t>(f->Size));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  };
  for (int i = 0; i < n; ++i) {
    auto* f = static_cast<const MField*>(ListGet(const_cast<List*>(fields), i));
    if (f->IntersectionStreet != 1 || f->Offset < 0 || f->Offset + f->Size > s) continue;
    const size_t stem = std::strlen(f->Name) - 1;
    for (int k = 0; k < n; ++k) {
      auto* g = static_cast<const MField*>(ListGet(const_cast<List*>(fields), k));
      if (g->IntersectionStreet != 2 || std::strlen(g->Name) != stem + 1 ||
          STRICMP(std::string(g->Name, stem).c_str(), std::string(f->Name, stem).c_str()) != 0 || g->Offset < 0 ||
          g->Offset + g->Size > s)
        continue;
      if (STRICMP(text(f).c_str(), text(g).c_str()) != 0) return false;
      compared = true;
    }
  }
  return compared;
}

// How many fields of neither street (city, ZIP, state) a candidate holds as the address gives them: of the
// candidates of one junction the one that agrees most is kept, so a border's segments never cost the address its
// city or ZIP.
int zone_agreement(const List* fields, MKey* mkey, const char* text, int s) {
  const int n = fields != nullptr && mkey != nullptr ? ListGetCount(fields) : 0;
  int agree = 0;
  for (int i = 0; i < n; ++i) {
    auto* f = static_cast<const MField*>(ListGet(const_cast<List*>(fields), i));
    if (f->IntersectionStreet != 0 || f->MKeyVarName[0] == '\0' || f->Offset < 0 || f->Offset + f->Size > s) continue;
    char wanted[MKEY_FIELD_VALUE_SIZE] = "";
    if (MKey_get_field_value(mkey, f->MKeyVarName, wanted, sizeof wanted) != 0 || wanted[0] == '\0') continue;
    std::string held(text + f->Offset, static_cast<size_t>(f->Size));
    while (!held.empty() && held.back() == ' ') held.pop_back();
    if (STRICMP(held.c_str(), wanted) == 0) ++agree;
  }
  return agree;
}

}  // namespace

extern "C" {

int TableACGCfg_find_intersections(TableACGCfg* cfg) {
  return addrfind::guarded("TableACGCfg_find_intersections", [&]() -> int {
    Request* left = cfg->IntsecRequest[0];
    Request* right = cfg->IntsecRequest[1];
    if (ListGetCount(left->IntNodes) == 0 || ListGetCount(right->IntNodes) == 0) return 0;
    std::vector<IntNode*> l, r;
    int rc = fold_side(left->IntNodes, &l);
    if (rc == 0) rc = fold_side(right->IntNodes, &r);
    if (rc != 0) return rc;
    size_t i = 0, j = 0;
    while (i < l.size() && j < r.size()) {
      int c = int_node_comp_func(&l[i], &r[j]);
      if (c < 0) {
        ++i;
      } else if (c > 0) {
        ++j;
      } else {
        rc = IntNodeInfo_merge(l[i], r[j], 0, 1);
        if (rc != 0) return rc;
        auto* copy = static_cast<IntNode*>(std::malloc(sizeof(IntNode)));
        if (copy == nullptr) return LE_FAIL(LE_OUT_OF_MEMORY, "joined node");
        *copy = *l[i];
        const int before = ListGetCount(cfg->IntNodes);
        ListAdd(cfg->IntNodes, copy);
        if (ListGetCount(cfg->IntNodes) != before + 1) {
          std::free(copy);
          return LE_FAIL(LE_OUT_OF_MEMORY, "joined node kept");
        }
        ++i;
        ++j;
      }
    }
    return TableACGCfg_create_intersection_candidates(cfg);
  });
}

int TableACGCfg_create_intersection_candidates(TableACGCfg* cfg) {
  Request* left = cfg->IntsecRequest[0];
  Request* right = cfg->IntsecRequest[1];
  const int n = left->CandBufferSize, s = left->ShapeValueOffset, d = left->IdValueOffset;
  const int rn = right->CandBufferSize;
  std::vector<char> work(static_cast<size_t>(n) + 1, '\0');
  struct Junction {
    std::string key, text;
    int agree;
  };
  std::vector<Junction> kept;
  for (int k = 0; k < ListGetCount(cfg->IntNodes); ++k) {
    auto* node = static_cast<const IntNode*>(ListGet(cfg->IntNodes, k));
    auto lp = street_pairs(node, 0, left->CandList, s);
    auto rp = street_pairs(node, 1, right->CandList, s);
    kept.clear();
    for (const auto& a : lp) {
      for (const auto& b : rp) {
        for (int c = 0; c < s; ++c) work[c] = a.first[c] != ' ' ? a.first[c] : b.first[c];
        for (int c = s; c < d; ++c) work[c] = ' ';
        // Both requests read the same intersection rules, so their layouts agree; a shorter right text is blanked
        // beyond its end rather than read past it.
        for (int c = d; c < n; ++c) work[c] = c < rn ? b.first[c] : ' ';
        work[n - 1] = b.second;
        if (names_one_street(left->MFields, work.data(), s)) continue;
        // One candidate per pair of streets at the node (the first of those that agree most with the address).
        std::string key = street_pair_key(left->MFields, work.data(), a.first, b.first, s);
        const int agree = zone_agreement(left->MFields, left->MKey, work.data(), s);
        auto same = std::find_if(kept.begin(), kept.end(), [&](const Junction& j) { return j.key == key; });
        if (same == kept.end()) {
          kept.push_back({std::move(key), std::string(work.data(), static_cast<size_t>(n)), agree});
        } else if (agree > same->agree) {
          same->text.assign(work.data(), static_cast<size_t>(n));
          same->agree = agree;
        }
      }
    }
    for (const Junction& j : kept) {
      std::memcpy(work.data(), j.text.data(), static_cast<size_t>(n));
      LE_SHAPE* point = nullptr;
      int rc = LE_shape_create(cfg->LeInstance, cfg->Coordref, &point);
      if (rc != 0) return LE_FAIL_CALL(rc, "LE_shape_create(LeInstance, Coordref, &point)");
      rc = LE_shape_generate_point(1, &node->Pt, nullptr, nullptr, point);
      if (rc != 0) {
        LE_shape_free(point);
        return LE_FAIL_CALL(rc, "LE_shape_generate_point(1, node, NULL, NULL, point)");
      }
      uint32_t handle = 0;
      rc = TableACGCfg_keep_shape(cfg, point, &handle);
      if (rc != 0) {
        LE_shape_free(point);
        return rc;
      }
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08x", handle);
      std::memcpy(work.data() + s, hex, 8);
      work[s + 8] = ' ';
      if (StrListAdd(cfg->IntersectionCandidates, work.data()) != 0) {
        TableACGCfg_free_shape(cfg, handle);
        return LE_FAIL(LE_OUT_OF_MEMORY, "intersection candidate kept");
      }
    }
  }
  return 0;
}

}  // extern "C"
