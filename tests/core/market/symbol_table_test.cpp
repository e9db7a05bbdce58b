// The flat symbol table: slots, lookups through growth, symbol order beside
// it, and map equality whatever the order of insertion.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "market/symbol_table.hpp"

namespace {

using kavora::market::Symbol;
using kavora::market::SymbolTable;

std::vector<Symbol> numbered_symbols(std::size_t n) {
  std::vector<Symbol> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back("S" + std::to_string(i));
  return out;
}

TEST(SymbolTable, SlotsSurviveGrowthAndLookupsGoByText) {
  SymbolTable<int> t;
  std::vector<std::uint32_t> order;
  const std::vector<Symbol> syms = numbered_symbols(1000);
  for (std::size_t i = 0; i < syms.size(); ++i) {
    const auto [slot, inserted] = t.try_emplace(syms[i], static_cast<int>(i));
    ASSERT_TRUE(inserted);
    ASSERT_EQ(slot, i);
    t.insert_ordered(order, slot);
  }
  EXPECT_FALSE(t.try_emplace(syms[7], -1).second);  // a second insert keeps the first value
  EXPECT_EQ(t.size(), 1000u);
  for (std::size_t i = 0; i < syms.size(); ++i) {
    // A symbol made afresh from the same text (another text pointer) finds the entry.
    const Symbol again(syms[i].text());
    ASSERT_EQ(t.slot_of(again), i);
    ASSERT_EQ(t.at(again), static_cast<int>(i));
  }
  EXPECT_EQ(t.find(Symbol("S1000")), nullptr);
  EXPECT_FALSE(t.contains(Symbol("")));
  EXPECT_THROW((void)t.at(Symbol("nope")), std::out_of_range);

  // The slot list is in byte order of the texts ("S10" before "S2").
  ASSERT_EQ(order.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return t.entry(a).first < t.entry(b).first; }));
  EXPECT_EQ(t.entry(order[0]).first.text(), "S0");
  EXPECT_EQ(t.entry(order[2]).first.text(), "S10");

  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_FALSE(t.contains(syms[0]));
  t[syms[3]] = 5;
  EXPECT_EQ(t.slot_of(syms[3]), 0u);
  EXPECT_EQ(t.at(syms[3]), 5);
}

TEST(SymbolTable, EqualityIgnoresTheOrderOfInsertion) {
  std::vector<Symbol> syms = numbered_symbols(100);
  SymbolTable<int> a, b;
  for (std::size_t i = 0; i < syms.size(); ++i) a[syms[i]] = static_cast<int>(i);
  std::vector<std::size_t> idx(syms.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::shuffle(idx.begin(), idx.end(), std::mt19937_64(3));
  for (std::size_t i : idx) b[syms[i]] = static_cast<int>(i);
  EXPECT_EQ(a, b);
  b[syms[50]] = -1;
  EXPECT_NE(a, b);
  b[syms[50]] = 50;
  b[Symbol("extra")] = 0;
  EXPECT_NE(a, b);
}

}  // namespace
