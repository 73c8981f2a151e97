#include <gtest/gtest.h>

#include "kelvadorin/dat/resource_namespace.hpp"
#include "kelvadorin/tools/input/record_role.hpp"

namespace kdr {
namespace {

std::vector<InputRecordInfo> ids(std::initializer_list<uint32_t> list) {
  std::vector<InputRecordInfo> records;
  for (uint32_t id : list) records.push_back({id, 1});
  return records;
}

TEST(RecordRoleTest, IdsTellLandblocksFromPortalKinds) {
  struct Case {
    uint32_t id;
    bool landblock;
    bool portal;
  } cases[] = {
      {0xA9B4FFFF, true, false},  {0xA9B4FFFE, true, false},  {0xA9B40100, true, false},
      {0xA9B400FF, false, false},  // below the cell range
      {0x0E00000E, false, true},  {0x06F00001, false, true},  {0x40000001, false, true},
      {0xFE000001, false, false},  // a cell kind's code is never a portal id's high byte
      {0x0101FFFF, true, true},    // fits both
      {0x07000001, false, false},  // no kind 0x07
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_landblock_id(c.id), c.landblock) << std::hex << c.id;
    EXPECT_EQ(is_portal_kind_id(c.id), c.portal) << std::hex << c.id;
  }
}

TEST(RecordRoleTest, MostIdsMustContradictTheRole) {
  struct Case {
    std::string_view role;
    std::vector<InputRecordInfo> records;
    std::optional<std::string> counts;  // nothing: the role fits
  } cases[] = {
      {VUZ_PORTAL_NAMESPACE, ids({0xA9B4FFFF, 0xA9B4FFFE, 0xA9B40100}), "3 of 3 ids are landblock ids"},
      {VUZ_PORTAL_NAMESPACE, ids({0xA9B4FFFF, 0xA9B4FFFE, 0x0E00000E}), "2 of 3 ids are landblock ids"},
      // Half is not most.
      {VUZ_PORTAL_NAMESPACE, ids({0xA9B4FFFF, 0x0E00000E}), std::nullopt},
      // Portal ids mostly have the landblock form too; only those with no
      // portal kind count against a portal role, though all are counted.
      {VUZ_PORTAL_NAMESPACE, ids({0x06001234, 0x06005678, 0x01000001}), std::nullopt},
      {VUZ_PORTAL_NAMESPACE, ids({0x0101FFFF, 0xA9B4FFFE, 0xA9B4FFFF}), "3 of 3 ids are landblock ids"},
      {VUZ_PORTAL_NAMESPACE, ids({0x0101FFFF, 0x0102FFFF, 0xA9B4FFFF}), std::nullopt},
      {VUZ_CELL_NAMESPACE, ids({0x0E00000E, 0x06001234}),
       "2 of 2 ids name a portal record kind in their high byte"},
      {VUZ_CELL_NAMESPACE, ids({0xA9B4FFFF, 0x0E00000E}), std::nullopt},
      {VUZ_CELL_NAMESPACE, ids({0x07000001, 0x0C000001}), std::nullopt},
      {VUZ_CELL_NAMESPACE, {}, std::nullopt},
      // Any label but the cell one holds portal records.
      {"derived/x", ids({0xA9B4FFFF}), "1 of 1 ids are landblock ids"},
  };
  for (const auto& c : cases) {
    auto found = contradicted_role(c.role, weigh_role_evidence(c.records));
    ASSERT_EQ(found.has_value(), c.counts.has_value()) << c.role << " " << c.records.size();
    if (!found) continue;
    EXPECT_EQ(found->counts, *c.counts);
    const bool cell = c.role == VUZ_CELL_NAMESPACE;
    EXPECT_EQ(found->role, cell ? VUZ_PORTAL_NAMESPACE : VUZ_CELL_NAMESPACE);
    EXPECT_EQ(found->option, cell ? "--portal" : "--cell");
  }
}

}  // namespace
}  // namespace kdr
