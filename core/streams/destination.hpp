// A stream's destination: one of five attribute records, its kind named on
// the wire by "destination" beside the record under "destination_attributes".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "velmora/records/streams.hpp"

namespace velmora {

// The destination choice; the alternative's index is its kind (0 webhook,
// 1 s3, 2 azure, 3 postgres, 4 kafka).
struct DestinationAttributes {
  std::variant<WebhookAttributes, S3Attributes, AzureAttributes, PostgresAttributes, KafkaAttributes>
      attrs;
};

// One element of "extra_destinations", read strictly: an object holding
// "destination" and "destination_attributes" in either order (other keys
// skipped), or an array [kind, record]. Every fault fails the read.
bool read(json::Reader& r, DestinationAttributes& out);
// One element of "extra_destinations": an object holding "destination" and
// then "destination_attributes".
void write(json::Writer& w, const DestinationAttributes& d);

namespace streams {

inline constexpr std::size_t kDestinationKinds = 5;
// "webhook", "s3", "azure", "postgres", "kafka".
extern const std::string_view kDestinationNames[kDestinationKinds];

std::string_view kind_name(const DestinationAttributes& d);

// A member of a stream object kept aside while the stream is read: its key
// and the exact JSON text of its value.
struct HeldMember {
  std::string key;
  std::string value;
};

// The primary destination of a stream, read leniently from its held
// "destination" and "destination_attributes" members (document order): any
// fault (a key missing or repeated, an unknown kind, a record that does not
// fit) gives no destination and is reported nowhere.
std::optional<DestinationAttributes> read_primary_destination(const std::vector<HeldMember>& members);

// Reads the record of `kind` from the JSON text of a value read earlier. On
// failure returns the reader's message (without position).
std::optional<std::string> read_held_record(std::size_t kind, std::string_view text,
                                            DestinationAttributes& out);

// Writes the members "destination" (the kind name) and then
// "destination_attributes" (the record) into the object being written.
void write_destination_members(json::Writer& w, const DestinationAttributes& d);

}  // namespace streams
}  // namespace velmora
