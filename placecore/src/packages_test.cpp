// packages_test.cpp: shape and coordinate-reference handles through the client library's package (loaded by name
// once) and through the default packages over libhx: forwarding, package slots, handles of two packages refused
// together, attached native objects, and libhx codes mapped to client codes.
#include <gtest/gtest.h>

#include "hx/hx.h"
#include "le_test_support.h"
#include "placecore/le_packages.h"

using placecore_test::EngineTest;

namespace {

// A fresh instance points at the shared global tables, not at copies of them, so the checks
// compare addresses. A second instance must end up with the same shape table.
TEST_F(EngineTest, InstancesShareTheClientLibraryTables) {
  EXPECT_EQ(inst->ShapeBasicPkg, &g_TZEShapeBasicPackage);
  EXPECT_EQ(inst->CoordrefPkg, &g_TZECoordrefPackage);
  EXPECT_EQ(inst->PropertyPkg, &g_TZEPropertyPackage);
  // Every slot was found by name.
  auto all_set = [](const void* table, size_t bytes) {
    // Reads the package struct as a plain array of pointers, with its size divided by the pointer
    // size as the slot count. This works as long as the struct holds nothing but pointers.
    auto* slots = static_cast<void* const*>(table);
    for (size_t i = 0; i < bytes / sizeof(void*); ++i) {
      if (slots[i] == nullptr) return false;
    }
    return true;
  };
  EXPECT_TRUE(all_set(&g_TZEShapeBasicPackage, sizeof g_TZEShapeBasicPackage));
  EXPECT_TRUE(all_set(&g_TZECoordrefPackage, sizeof g_TZECoordrefPackage));
  EXPECT_TRUE(all_set(&g_TZEPropertyPackage, sizeof g_TZEPropertyPackage));
  LE_INSTANCE* second = nullptr;
  ASSERT_EQ(LE_instance_init(&second), 0);
  EXPECT_EQ(second->ShapeBasicPkg, inst->ShapeBasicPkg);
  LE_instance_done(second);
  // A refused call answers -1 and must leave the earlier table connected, which the next line
  // checks. The package number decides: 4 is refused with the shape table, while 8 is accepted
  // with the coordinate-reference table.
  EXPECT_EQ(LE_instance_set_package(inst, 4, &g_DEFAULTShapeBasicPackage), -1);
  EXPECT_EQ(inst->ShapeBasicPkg, &g_TZEShapeBasicPackage);
  EXPECT_EQ(LE_instance_set_package(inst, 8, &g_HxCoordRefPackageImpl), 0);
  EXPECT_EQ(inst->CoordrefPkg, &g_HxCoordRefPackageImpl);
  EXPECT_EQ(LE_instance_set_package(nullptr, 1, nullptr), LE_INVALID_VALUE);
}

// The same shape work through either package gives the same answers.
void shape_story(LE_INSTANCE* inst, bool default_package) {
  (void)default_package;
  // Names the run in failure messages, since both runs fail at the same lines. An ASSERT in here
  // returns from this helper alone, so the caller still goes on to its next step.
  SCOPED_TRACE(default_package ? "default package" : "client library package");
  LE_COORDREF* cr = nullptr;
  ASSERT_EQ(LE_coordref_create(inst, &cr), 0);
  ASSERT_EQ(LE_coordref_set_xy(cr, -1000, -1000, 1000), 0);
  double fx = 0, fy = 0, u = 0;
  ASSERT_EQ(LE_coordref_get_xy(cr, &fx, &fy, &u), 0);
  EXPECT_EQ(u, 1000);
  LE_SHAPE* shape = nullptr;
  ASSERT_EQ(LE_shape_create(inst, cr, &shape), 0);
  EXPECT_NE(LE_shape_is_nil(shape), 0);
  // Four corners with the ring left open: the polygon gets its closing point, which makes the 5
  // points expected below, and its area is 10 x 10 = 100.
  const LE_POINT ring[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  ASSERT_EQ(LE_shape_generate_polygon(4, 1, nullptr, ring, nullptr, nullptr, shape), 0);
  EXPECT_EQ(LE_shape_is_nil(shape), 0);
  EXPECT_NE(LE_shape_is_polygon(shape), 0);
  LE_ENVELOPE env{};
  ASSERT_EQ(LE_shape_get_extent(shape, 0, &env), 0);
  EXPECT_EQ(env.maxx, 10);
  int32_t parts = 0, subparts = 0, points = 0, type = 0;
  ASSERT_EQ(LE_shape_get_num_parts(shape, &parts, &subparts), 0);
  EXPECT_EQ(parts, 1);
  ASSERT_EQ(LE_shape_get_num_points(shape, 0, 0, &points), 0);
  EXPECT_EQ(points, 5);  // closed
  ASSERT_EQ(LE_shape_get_type(shape, &type), 0);
  EXPECT_EQ(type, 8);
  LE_SHAPE* copy = nullptr;
  // The copy takes two steps, a handle modelled on the first shape and then its contents. Reading
  // area 100 from the copy shows that the geometry came across.
  ASSERT_EQ(LE_shape_create_by_example(shape, nullptr, &copy), 0);
  ASSERT_EQ(LE_shape_duplicate(shape, copy), 0);
  double area = 0, length = 0;
  ASSERT_EQ(LE_shape_get_area(copy, &area, &length), 0);
  EXPECT_EQ(area, 100);
  ASSERT_EQ(LE_shape_make_nil(copy), 0);
  EXPECT_NE(LE_shape_is_nil(copy), 0);
  // A refusal of libhx reaches the caller as a client code, not libhx's own.
  const int refused = LE_shape_generate_point(0, ring, nullptr, nullptr, copy);
  // Together the two bounds allow -1999 to -1. The libhx codes tested in MapToClientCodes begin at
  // -2001 and go down, so one passed on unmapped would fail here.
  EXPECT_LT(refused, 0);
  EXPECT_GT(refused, -2000);
  LE_shape_free(copy);
  LE_shape_free(shape);
  LE_coordref_free(cr);
}

// The first run uses the tables the instance starts with. The switch must come between the runs,
// because a handle takes its package when it is created.
TEST_F(EngineTest, ShapesThroughEitherPackage) {
  shape_story(inst, false);
  ASSERT_EQ(LE_instance_set_package_shape_basic_default(inst), 0);
  ASSERT_EQ(LE_instance_set_package_coordref_default(inst), 0);
  shape_story(inst, true);
  EXPECT_EQ(LE_instance_set_package_shape_basic_default(nullptr), LE_INVALID_VALUE);
}

TEST_F(EngineTest, HandlesOfTwoPackagesAreRefusedTogether) {
  LE_SHAPE* client = nullptr;
  ASSERT_EQ(LE_shape_create(inst, nullptr, &client), 0);
  ASSERT_EQ(LE_instance_set_package_shape_basic_default(inst), 0);
  LE_SHAPE* other = nullptr;
  ASSERT_EQ(LE_shape_create(inst, nullptr, &other), 0);
  EXPECT_EQ(other->basic_pkg, &g_DEFAULTShapeBasicPackage);
  EXPECT_EQ(client->basic_pkg, &g_TZEShapeBasicPackage);  // existing handles keep their package
  // Both handles are valid; the call is refused with -1 because their tables differ.
  EXPECT_EQ(LE_shape_duplicate(other, client), -1);
  EXPECT_EQ(LE_shape_change_coordref(client, nullptr, nullptr, other), -1);
  // The default package's yes is -1: any non-zero answer is yes.
  EXPECT_EQ(LE_shape_is_nil(other), -1);
  EXPECT_EQ(LE_shape_is_nil(client), 1);
  EXPECT_EQ(LE_shape_is_nil(nullptr), LE_INVALID_VALUE);
  LE_shape_free(other);
  LE_shape_free(client);
  LE_COORDREF* a = nullptr;
  // Only the shape package was switched above, so this handle still gets the client library's
  // table and the next one gets the default.
  ASSERT_EQ(LE_coordref_create(inst, &a), 0);
  ASSERT_EQ(LE_instance_set_package_coordref_default(inst), 0);
  LE_COORDREF* b = nullptr;
  ASSERT_EQ(LE_coordref_create(inst, &b), 0);
  EXPECT_EQ(LE_coordref_duplicate(a, b), -1);
  // A null handle is told apart from a package mismatch: LE_INVALID_VALUE here, -1 above.
  EXPECT_EQ(LE_coordref_duplicate(nullptr, b), LE_INVALID_VALUE);
  LE_coordref_free(a);
  LE_coordref_free(b);
}

TEST_F(EngineTest, AttachedNativeShapesStayTheirOwners) {
  HxShape* native = nullptr;
  ASSERT_EQ(HxShapeCreate(nullptr, &native), 0);
  LE_SHAPE* shape = nullptr;
  ASSERT_EQ(LE_shape_create(inst, nullptr, &shape), 0);
  ASSERT_EQ(LE_shape_attach_handle(shape, native), 0);  // the handle's own native shape is freed here
  void* got = nullptr;
  ASSERT_EQ(LE_shape_get_native_handle(shape, &got), 0);
  EXPECT_EQ(got, native);
  EXPECT_EQ(LE_shape_get_native_handle(shape, nullptr), LE_INVALID_POINTER);
  LE_shape_free(shape);
  EXPECT_EQ(HxShapeIsNil(native), 1);  // still alive: the caller frees it
  HxShapeFree(native);
  // A non-null marker that is not dereferenced. It shows that a failed create writes null to its
  // out pointer instead of leaving it alone.
  LE_SHAPE* none = reinterpret_cast<LE_SHAPE*>(1);
  ASSERT_EQ(LE_instance_set_package(inst, LE_PACKAGE_SHAPE, nullptr), 0);
  EXPECT_EQ(LE_shape_create(inst, nullptr, &none), LE_PACKAGE_NOT_CONNECTED);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(LE_shape_create(nullptr, nullptr, &none), LE_INVALID_VALUE);
  EXPECT_EQ(LE_shape_create(inst, nullptr, nullptr), LE_INVALID_POINTER);
  // A package without a slot answers instead of calling an empty slot.
  LE_SHAPE_PACKAGE partial = g_DEFAULTShapeBasicPackage;
  // Clearing the slot in a local copy keeps the global default table whole. The other slots stay
  // filled, so creating and freeing a shape still work.
  partial.get_area = nullptr;
  ASSERT_EQ(LE_instance_set_package(inst, LE_PACKAGE_SHAPE, &partial), 0);
  ASSERT_EQ(LE_shape_create(inst, nullptr, &shape), 0);
  double a = 0, l = 0;
  EXPECT_EQ(LE_shape_get_area(shape, &a, &l), LE_PACKAGE_NOT_CONNECTED);
  LE_shape_free(shape);
}

// The mapping follows no fixed offset: -2001 becomes -134 but -2018 becomes -12. Zero stays zero,
// and codes without a counterpart, such as -2050 or a positive number, become -1.
TEST(HxCodes, MapToClientCodes) {
  EXPECT_EQ(LE_hx_to_tze(0), 0);
  EXPECT_EQ(LE_hx_to_tze(-2001), -134);
  EXPECT_EQ(LE_hx_to_tze(-2018), -12);
  EXPECT_EQ(LE_hx_to_tze(-2023), -141);
  EXPECT_EQ(LE_hx_to_tze(-2049), -217);
  EXPECT_EQ(LE_hx_to_tze(-2999), -83);
  EXPECT_EQ(LE_hx_to_tze(-2050), -1);
  EXPECT_EQ(LE_hx_to_tze(5), -1);
  EXPECT_EQ(LE_hx_to_tze(1), -1);
}

}  // namespace
