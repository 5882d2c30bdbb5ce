// The reader of the owner file "run/desktop_backend.json", which any process
// of the user can write and every start-up reads.
//
// Properties: nothing crashes; an accepted file written back by the
// program's own writer reads back as the same record; the well-formed check
// answers for any record.
#include "fuzz_support.hpp"
#include "ownership/desktop_backend_owner.hpp"

#include <cstdint>

namespace owner = quon_lumora::ownership::desktop_backend_owner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto metadata = owner::metadata_from_json(quon_lumora::fuzz::as_text(data, size));
    if (!metadata) {
        FUZZ_CHECK(!metadata.error().empty());
        return 0;
    }
    (void)owner::metadata_is_well_formed(*metadata);
    auto again = owner::metadata_from_json(owner::metadata_to_json(*metadata));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *metadata);
    return 0;
}
