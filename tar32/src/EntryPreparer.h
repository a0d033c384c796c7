// What a pack's reader threads do with each entry: the interface the pack gives them.
#pragma once

#include "PackItem.h"

#include <cstddef>

namespace tar32 {

/// Makes entries ready on a reader thread; one per reader, made and used on that thread.
class EntryPreparer {
  public:
    virtual ~EntryPreparer() = default;
    /// Takes the entry's status where the walker has not, and may turn the entry into a note,
    /// a failure or a skip. Returns how many bytes prepare() will hold (0: it does nothing and
    /// the writer writes the entry itself).
    virtual std::size_t examine(PackItem& item) = 0;
    /// Reads the data and makes the tar bytes.
    virtual void prepare(PackItem& item) = 0;
};

} // namespace tar32
