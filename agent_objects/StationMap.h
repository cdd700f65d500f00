#ifndef QF_STATIONMAP_H
#define QF_STATIONMAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

class StationDynamic_skel;

// Chained hash table from station key text to station. The iteration order
// is part of the agents' output (stations are pushed in table order), so the
// hash, the bucket counts and the re-insertion order on growth are fixed here
// rather than left to a standard container.
//
// The map copies each key into storage of its own; it never frees a station
// (the group that owns the map does).
class StationMap {
 public:
  StationMap();
  ~StationMap();
  StationMap(const StationMap &) = delete;
  StationMap &operator=(const StationMap &) = delete;

  // h = 5*h + c over the key's bytes, unsigned 32-bit.
  static uint32_t hashKey(const char *key);

  // The station stored under key (compared by content), or NULL.
  StationDynamic_skel *find(const char *key) const;
  // Enters a station under a copy of key, at the head of its chain. The caller
  // has checked that the key is absent.
  void insert(const char *key, StationDynamic_skel *station);

  size_t size() const { return count; }
  size_t bucketCount() const { return buckets.size(); }

  // The one iterator of the map.
  void startIteration();
  // The station at the iterator (its key in *key when key is given), moving
  // the iterator on; NULL past the last station.
  StationDynamic_skel *next(const char **key = nullptr);

  // Calls f(key, station) for every entry in iteration order without touching
  // the iterator (used to release the stations).
  template <class F>
  void forEach(F f) const {
    for (Node *head : buckets)
      for (Node *n = head; n; n = n->next) f(n->key, n->station);
  }

 private:
  struct Node {
    char *key;
    uint32_t hash;
    StationDynamic_skel *station;
    Node *next;
  };

  void grow(size_t wanted);
  void advanceToBucket(size_t from);

  std::vector<Node *> buckets;
  size_t count;
  Node *iterNode;       // next entry to hand out
  size_t iterBucket;    // bucket of iterNode
};

#endif
