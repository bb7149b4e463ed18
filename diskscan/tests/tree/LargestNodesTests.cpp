/*
 * Checks which nodes a LargestNodes keeps and in what order it gives them back. A table of small
 * cases goes through keep, which builds the nodes, offers them and turns the sorted result back
 * into names. Another test changes a node after its offer, and the last compares the result with a
 * full sort of random offers. The expected ranking is more bytes first, then smaller depth, then
 * name, then the earlier offer.
 */
#include "diskscan/LargestNodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {
using namespace DiskScanKit;
using Ptr = FileNode::Ptr;

Ptr file(std::string name, std::int64_t bytes) {
  auto node = std::make_shared<FileNode>(std::move(name), false);
  node->setTotalBytes(bytes);
  return node;
}

struct Offer {
  const char* name;
  std::int64_t bytes;
  // Handed to offer() as is; the nodes made here have no parent to derive it from.
  std::int64_t depth;
};

// Offers in order with the given capacity and gives the kept names, best first. Equal
// names are told apart by a tag after "#", which the node's name does not carry.
std::vector<std::string> keep(std::int64_t capacity, const std::vector<Offer>& offers) {
  LargestNodes largest(capacity);
  // Results are matched to tags by pointer, because several nodes may share a name.
  std::vector<std::pair<Ptr, std::string>> tags;
  for (const Offer& offer : offers) {
    const std::string tagged = offer.name;
    // Without a "#", find gives npos and substr takes the whole name: "n#1" becomes "n", "five"
    // stays "five".
    const Ptr node = file(tagged.substr(0, tagged.find('#')), offer.bytes);
    tags.emplace_back(node, tagged);
    largest.offer(node, offer.depth);
  }
  std::vector<std::string> result;
  for (const Ptr& node : largest.sorted()) {
    const auto found = std::find_if(tags.begin(), tags.end(), [&](const auto& tag) { return tag.first == node; });
    result.push_back(found->second);
  }
  return result;
}

TEST(LargestNodes, Order) {
  struct Row {
    const char* what;
    std::int64_t capacity;
    std::vector<Offer> offers;
    std::vector<std::string> expected;
  };
  // Depth is compared before name: of "a" at depth 2 and "z" at depth 1, both 5 bytes, "z" stays.
  // Capitals come before small letters, so "B", "a", "b".
  const std::vector<Row> rows = {
      {"capacity 0 keeps nothing", 0, {{"a", 5, 0}, {"b", 9, 0}}, {}},
      {"negative capacity keeps nothing", -1, {{"a", 5, 0}}, {}},
      {"the largest three", 3, {{"five", 5, 0}, {"nine", 9, 0}, {"one", 1, 0}, {"seven", 7, 0}}, {"nine", "seven", "five"}},
      {"fewer than capacity", 5, {{"x", 1, 0}, {"y", 2, 0}}, {"y", "x"}},
      {"equal bytes: shallower first", 3, {{"deep", 5, 3}, {"shallow", 5, 1}}, {"shallow", "deep"}},
      {"equal bytes and depth: by name", 3, {{"b", 5, 1}, {"a", 5, 1}, {"B", 5, 1}}, {"B", "a", "b"}},
      {"equal everything: order offered", 3, {{"n#1", 5, 1}, {"n#2", 5, 1}, {"n#3", 5, 1}}, {"n#1", "n#2", "n#3"}},
      {"a tie at the bottom keeps the earlier offer", 2, {{"big", 9, 0}, {"n#1", 5, 0}, {"n#2", 5, 0}}, {"big", "n#1"}},
      {"a later better tie replaces", 2, {{"big", 9, 0}, {"z", 5, 0}, {"a", 5, 0}}, {"big", "a"}},
      {"a shallower tie replaces", 2, {{"big", 9, 0}, {"a", 5, 2}, {"z", 5, 1}}, {"big", "z"}},
      {"names equal by normalisation tie to the order", 3,
       {{"caf\xC3\xA9#1", 5, 0}, {"cafe\xCC\x81#2", 5, 0}, {"caf\xC3\xA9#3", 5, 0}},
       {"caf\xC3\xA9#1", "cafe\xCC\x81#2", "caf\xC3\xA9#3"}},
      {"negative bytes rank lowest", 2, {{"neg", -5, 0}, {"zero", 0, 0}, {"pos", 1, 0}}, {"pos", "zero"}},
  };
  for (const Row& row : rows) EXPECT_EQ(keep(row.capacity, row.offers), row.expected) << row.what;
}

TEST(LargestNodes, KeepsTheBytesSeenAtTheOffer) {
  LargestNodes largest(2);
  const Ptr grows = file("grows", 1);
  const Ptr steady = file("steady", 5);
  largest.offer(grows, 0);
  largest.offer(steady, 0);
  // The node now reads 100 bytes but was offered with 1, so "steady" with 5 must still come first.
  grows->setTotalBytes(100);
  EXPECT_EQ(largest.sorted(), (std::vector<Ptr>{steady, grows}));
  EXPECT_EQ(largest.offered(), 2);

  // The same node twice: two entries.
  LargestNodes twice(3);
  twice.offer(steady, 0);
  twice.offer(steady, 0);
  EXPECT_EQ(twice.sorted(), (std::vector<Ptr>{steady, steady}));
}

// The heap must agree with a full sort of everything offered, whatever the order of
// the offers: many ties on every key.
TEST(LargestNodes, AgreesWithAFullSort) {
  // The fixed seed gives the same offers on every run, so a failing round can be repeated.
  std::mt19937 random(5);
  for (int round = 0; round < 50; ++round) {
    const std::int64_t capacity = 1 + random() % 20;
    LargestNodes largest(capacity);
    struct Item {
      Ptr node;
      std::int64_t depth;
      std::int64_t order;
    };
    std::vector<Item> items;
    for (int i = 0; i < 200; ++i) {
      // Three names, four sizes and three depths make 36 different keys for 200 offers, so some
      // offers must tie on all of them.
      const std::string name(1, static_cast<char>('a' + random() % 3));
      Item item{file(name, random() % 4), static_cast<std::int64_t>(random() % 3), i};
      largest.offer(item.node, item.depth);
      items.push_back(item);
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
      if (a.node->totalBytes() != b.node->totalBytes()) return a.node->totalBytes() > b.node->totalBytes();
      if (a.depth != b.depth) return a.depth < b.depth;
      if (a.node->name() != b.node->name()) return a.node->name() < b.node->name();
      // std::sort is not stable, so full ties need the offer's place to have one right order.
      return a.order < b.order;
    });
    std::vector<Ptr> expected;
    // Capacity is 1 to 20, so the index stays within the 200 items.
    for (std::int64_t i = 0; i < capacity; ++i) expected.push_back(items[static_cast<std::size_t>(i)].node);
    EXPECT_EQ(largest.sorted(), expected) << "round " << round;
  }
}

}  // namespace
