/*
 * Keeps station pointers in a vector of singly linked chains, one chain head per bucket, with the
 * bucket count taken from a fixed prime table. insert pushes each new node onto the head of its
 * chain and grows the table first when the entries would outnumber the buckets. grow relinks the
 * existing nodes by their stored hash, without copying keys. startIteration, next and grow share
 * the iterator state iterNode and iterBucket. Call startIteration before the first next.
 */
#include "StationMap.h"

#include <cstring>

namespace {

// Bucket counts: 193 to start, then primes of about twice the size each.
const size_t kPrimes[] = {
    193ul,       389ul,        769ul,        1543ul,       3079ul,
    6151ul,      12289ul,      24593ul,      49157ul,      98317ul,
    196613ul,    393241ul,     786433ul,     1572869ul,    3145739ul,
    6291469ul,   12582917ul,   25165843ul,   50331653ul,   100663319ul,
    201326611ul, 402653189ul,  805306457ul,  1610612741ul, 4294967291ul};

}  // namespace

// The iterator starts empty, so next before startIteration returns NULL.
StationMap::StationMap()
    : buckets(kPrimes[0], nullptr), count(0), iterNode(nullptr), iterBucket(0) {}

// Frees the nodes and their key copies only; the station pointers are left untouched.
StationMap::~StationMap() {
  for (Node *head : buckets) {
    while (head) {
      Node *next = head->next;
      delete[] head->key;
      delete head;
      head = next;
    }
  }
}

// For example, "ab" gives 5*0+97 = 97, then 5*97+98 = 583. Long keys wrap modulo 2^32, and an
// empty key hashes to 0.
uint32_t StationMap::hashKey(const char *key) {
  uint32_t h = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; ++p)
    h = 5u * h + *p;
  return h;
}

// The stored full hash is compared first, so strcmp runs only on a 32-bit hash match.
StationDynamic_skel *StationMap::find(const char *key) const {
  if (!key) return nullptr;
  uint32_t h = hashKey(key);
  for (Node *n = buckets[h % buckets.size()]; n; n = n->next)
    if (n->hash == h && std::strcmp(n->key, key) == 0) return n->station;
  return nullptr;
}

void StationMap::insert(const char *key, StationDynamic_skel *station) {
  if (!key) return;
  // Keeps at most one entry per bucket on average; for example, the 194th insert moves the table
  // from 193 to 389 buckets.
  if (count + 1 > buckets.size()) grow(count + 1);
  size_t len = std::strlen(key);
  Node *n = new Node;
  n->key = new char[len + 1];
  // len + 1 copies the terminator as well.
  std::memcpy(n->key, key, len + 1);
  n->hash = hashKey(key);
  n->station = station;
  size_t b = n->hash % buckets.size();
  // Head insertion means a later key in the same bucket is handed out before earlier ones.
  n->next = buckets[b];
  buckets[b] = n;
  ++count;
}

void StationMap::grow(size_t wanted) {
  size_t newCount = buckets.size();
  // Takes the first prime that is both larger than the current count and at least wanted.
  for (size_t p : kPrimes) {
    if (p > buckets.size() && p >= wanted) {
      newCount = p;
      break;
    }
  }
  if (newCount == buckets.size()) return;  // past the list: chains grow longer
  std::vector<Node *> fresh(newCount, nullptr);
  for (Node *head : buckets) {
    while (head) {
      Node *next = head->next;
      // Old buckets are walked in order and each node is pushed onto a head, so nodes that meet in
      // one new bucket come out in reverse order of their walk.
      size_t b = head->hash % newCount;
      head->next = fresh[b];
      fresh[b] = head;
      head = next;
    }
  }
  buckets.swap(fresh);
  // An iteration under way goes on from the same entry in its new bucket.
  if (iterNode) iterBucket = iterNode->hash % buckets.size();
}

// Leaves iterNode at the head of the first non-empty bucket from from onward; if there is none,
// iterNode is NULL and iterBucket equals the bucket count.
void StationMap::advanceToBucket(size_t from) {
  iterNode = nullptr;
  for (size_t b = from; b < buckets.size(); ++b) {
    if (buckets[b]) {
      iterNode = buckets[b];
      iterBucket = b;
      return;
    }
  }
  iterBucket = buckets.size();
}

void StationMap::startIteration() { advanceToBucket(0); }

// The iterator moves on before the station is returned, and *key points at the map's own copy of
// the key.
StationDynamic_skel *StationMap::next(const char **key) {
  Node *n = iterNode;
  if (!n) {
    if (key) *key = nullptr;
    return nullptr;
  }
  if (n->next)
    iterNode = n->next;
  else
    advanceToBucket(iterBucket + 1);
  if (key) *key = n->key;
  return n->station;
}
