// The bodies of POST "streams" and PATCH "streams/{id}". The primary
// destination stands in the body itself as "destination" and
// "destination_attributes"; unset optional members are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "core/streams/destination.hpp"
#include "velmora/records/streams.hpp"

namespace velmora {

// Body of the create call. Plain members are always written, so left at their defaults
// start_range, end_range and dataset_batch_size go out as 0 and elastic_batch_enabled as false.
struct CreateStreamParams {
  std::string name;
  StreamRegion region{};
  std::string network;
  StreamDataset dataset{};
  std::int64_t start_range = 0;
  std::int64_t end_range = 0;
  // A default-constructed variant holds its first alternative, so an unset destination is written
  // as the webhook kind with a default record.
  DestinationAttributes destination;
  std::optional<std::string> plan;
  std::optional<std::int64_t> threshold_fetch_buffer;
  std::int64_t dataset_batch_size = 0;
  std::optional<std::int64_t> max_batch_size;
  std::optional<std::int64_t> max_buffer_range_size;
  std::optional<std::int64_t> max_buffer_processing_workers;
  std::optional<std::int64_t> keep_distance_from_tip;
  std::optional<std::string> filter_function;
  std::optional<FilterLanguage> filter_language;
  std::optional<AddressBookConfig> address_book_config;
  std::optional<StreamMetadataLocation> include_stream_metadata;
  std::optional<ProductType> product_type;
  std::optional<StreamStatus> status;
  std::optional<std::string> notification_email;
  std::optional<std::int32_t> charge_min_cap;
  std::optional<std::int32_t> fix_block_reorgs;
  bool elastic_batch_enabled = false;
  // Left empty, the key is omitted; set to an empty vector, it is still handed to the
  // extra-destination writer.
  std::optional<std::vector<DestinationAttributes>> extra_destinations;
};

// Body of the update call. Every member is optional and only the set ones are written, so a
// default-constructed value writes {}.
struct UpdateStreamParams {
  std::optional<std::string> name;
  std::optional<StreamRegion> region;
  std::optional<std::string> network;
  std::optional<StreamDataset> dataset;
  std::optional<std::int64_t> start_range;
  std::optional<std::int64_t> end_range;
  // When set, both destination and destination_attributes are written; the two cannot be sent
  // apart.
  std::optional<DestinationAttributes> destination;
  std::optional<std::string> plan;
  std::optional<std::int64_t> threshold_fetch_buffer;
  std::optional<std::int64_t> dataset_batch_size;
  std::optional<std::int64_t> max_batch_size;
  std::optional<std::int64_t> max_buffer_range_size;
  std::optional<std::int64_t> max_buffer_processing_workers;
  std::optional<std::int64_t> keep_distance_from_tip;
  std::optional<std::string> filter_function;
  std::optional<FilterLanguage> filter_language;
  std::optional<AddressBookConfig> address_book_config;
  std::optional<StreamMetadataLocation> include_stream_metadata;
  std::optional<std::string> notification_email;
  std::optional<std::int32_t> charge_min_cap;
  std::optional<std::int32_t> fix_block_reorgs;
  // Unlike in create, false is sent only when it is set explicitly.
  std::optional<bool> elastic_batch_enabled;
  std::optional<StreamStatus> status;
  // Only the update body writes this member.
  std::optional<std::string> memo;
  std::optional<std::vector<DestinationAttributes>> extra_destinations;
};

void write(json::Writer& w, const CreateStreamParams& v);
void write(json::Writer& w, const UpdateStreamParams& v);

}  // namespace velmora
