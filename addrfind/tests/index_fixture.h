// index_fixture.h: what the tests of the reference index share: an index built from a memory source into a file
// container of the test's own folder, loaded again through the factory and searched through the index query
// engine, with the rows of a search returned as the ids of their tail column.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "af_test_support.h"
#include "memory_source.h"
#include "placecore/le_engine.h"

namespace addrfind_test {

// The layout of an index: its level lists (qualified "streets.<name>"), tail list and split text (null: default).
struct IndexLayout {
  std::vector<std::string> levels;
  std::string tail;
  const char* split = nullptr;
};

class IndexTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(create(CLSID_TzeDBEnv, IID_IDBEnv, &env), 0);  // names only: no connection needed
  }
  void TearDown() override {
    engine.reset();
    index.reset();
    reader.reset();
    env.reset();
    EngineTest::TearDown();
  }

  // Builds the index "Idx" of source into the container file `file` with the build properties given.
  int build(MemorySource& source, const IndexLayout& layout,
            const std::vector<std::pair<std::string, std::string>>& props = {}, const std::string& file = "c.lox") {
    Ref<IStorageImpl> impl;
    int rc = create(CLSID_FileStorage, IID_IStorageImpl, &impl);
    if (rc == 0) rc = IStorageImpl_init(impl.get(), nullptr, nullptr, nullptr, dir.file(file).c_str(), "wb");
    if (rc != 0) return rc;
    Ref<IStorage> container(addrfind::query<IStorage>(impl.get(), &IID_IStorage));
    Ref<IStorage> sub;
    rc = IStorage_open_storage(container.get(), "Idx", "wb", sub.out());
    if (rc != 0) return rc;
    Ref<IBoosterCreate> creator;
    rc = create(CLSID_Booster, IID_IBoosterCreate, &creator);
    if (rc != 0) return rc;
    std::vector<char*> levels;
    for (const std::string& l : layout.levels) levels.push_back(const_cast<char*>(l.c_str()));
    char* tables[] = {const_cast<char*>("streets")};
    rc = IBoosterCreate_init(creator.get(), inst, "Idx", "signature 1", static_cast<int>(levels.size()), levels.data(),
                             1, tables, layout.tail.c_str(), "", layout.split);
    if (rc != 0) return rc;
    Props p;
    make_props(inst, props, &p);
    rc = IBoosterCreate_create(creator.get(), sub.get(), source.engine(), env.get(), p.count, p.list);
    if (rc != 0) return rc;
    rc = IStorage_close(sub.get());
    if (rc == 0) rc = IStorage_close(container.get());
    return rc;
  }

  // Loads "Idx" from the container file and binds a new index query engine over columns to it.
  int load(const std::vector<std::string>& columns, const std::vector<std::pair<std::string, std::string>>& props = {},
           const std::string& file = "c.lox") {
    engine.reset();
    index.reset();
    reader.reset();
    Ref<IStorageImpl> impl;
    int rc = create(CLSID_FileStorage, IID_IStorageImpl, &impl);
    if (rc == 0) rc = IStorageImpl_init(impl.get(), nullptr, nullptr, nullptr, dir.file(file).c_str(), "rb");
    if (rc != 0) return rc;
    reader.p = addrfind::query<IStorage>(impl.get(), &IID_IStorage);
    rc = create(CLSID_Booster, IID_IBooster, &index);
    if (rc != 0) return rc;
    Props p;
    make_props(inst, props, &p);
    rc = IBooster_load(index.get(), inst, p.count, p.list, reader.get(), "Idx");
    if (rc != 0) return rc;
    rc = create(CLSID_BoosterQE, IID_IQueryEngine, &engine);
    if (rc != 0) return rc;
    Ref<IBoosterQE> binder(addrfind::query<IBoosterQE>(engine.get(), &IID_IBoosterQE));
    rc = IBoosterQE_set_booster(binder.get(), index.get());
    if (rc != 0) return rc;
    std::vector<char*> names;
    for (const std::string& c : columns) names.push_back(const_cast<char*>(c.c_str()));
    char* tables[] = {const_cast<char*>("streets")};
    return IQueryEngine_init(engine.get(), inst, 1, tables, static_cast<int>(names.size()), names.data(), 0, nullptr);
  }

  // The values of column `id_column` of every row the clause selects (sorted), or {"<code>"} for a failure.
  std::vector<std::string> search(const std::string& where, int id_column = 0, const LE_SHAPE* filter = nullptr) {
    int rc = 0;
    if (filter != nullptr) {
      Ref<IReverseQE> reverse(addrfind::query<IReverseQE>(engine.get(), &IID_IReverseQE));
      rc = IReverseQE_select(reverse.get(), const_cast<LE_SHAPE*>(filter), 0, where.c_str());
    } else {
      rc = IQueryEngine_select(engine.get(), where.c_str());
    }
    if (rc == 0) rc = IQueryEngine_execute(engine.get());
    std::vector<std::string> out;
    while (rc == 0 && (rc = IQueryEngine_fetch(engine.get())) == 0) {
      char text[256];
      rc = IQueryEngine_get_string_value(engine.get(), static_cast<int16_t>(id_column), text, sizeof text);
      if (rc == 0) out.push_back(text);
    }
    IQueryEngine_close(engine.get());
    if (rc != LE_FINISHED) return {"<" + std::to_string(rc) + ">"};
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  Ref<IDBEnv> env;
  Ref<IStorage> reader;
  Ref<IBooster> index;
  Ref<IQueryEngine> engine;
};

}  // namespace addrfind_test
