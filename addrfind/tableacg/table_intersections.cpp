// table_intersections.cpp: intersections of the table candidate generator: the end nodes the left and right street
// requests leave behind are folded per side, joined where both sides have a node at exactly the same point, and
// every distinct pair of streets meeting there becomes one point candidate in the left request's layout.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  for (int k = 0; k < ListGetCount(cfg->IntNodes); ++k) {
    auto* node = static_cast<const IntNode*>(ListGet(cfg->IntNodes, k));
    auto lp = street_pairs(node, 0, left->CandList, s);
    auto rp = street_pairs(node, 1, right->CandList, s);
    for (const auto& a : lp) {
      for (const auto& b : rp) {
        for (int c = 0; c < s; ++c) work[c] = a.first[c] != ' ' ? a.first[c] : b.first[c];
        for (int c = s; c < d; ++c) work[c] = ' ';
        // Both requests read the same intersection rules, so their layouts agree; a shorter right text is blanked
        // beyond its end rather than read past it.
        for (int c = d; c < n; ++c) work[c] = c < rn ? b.first[c] : ' ';
        work[n - 1] = b.second;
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
  }
  return 0;
}

}  // extern "C"
