// The stream record as the Streams service returns it, with its primary
// destination read leniently from two of the stream's own keys, and the list
// response that holds a page of streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/streams/destination.hpp"
#include "velmora/records/streams.hpp"

namespace velmora {

struct Stream {
  std::string id;
  std::string name;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::int64_t sequence = 0;
  std::string network;
  std::string dataset;
  std::string region;
  std::int64_t start_range = 0;
  std::int64_t end_range = 0;
  std::optional<std::string> plan;
  std::optional<std::int64_t> threshold_fetch_buffer;
  std::optional<std::int64_t> dataset_batch_size;
  std::optional<std::int64_t> max_batch_size;
  std::optional<std::int64_t> max_buffer_range_size;
  std::optional<std::int64_t> max_buffer_processing_workers;
  std::optional<std::int64_t> keep_distance_from_tip;
  std::optional<std::string> filter_function;
  std::optional<std::string> filter_language;
  std::optional<std::string> include_stream_metadata;
  std::optional<std::string> product_type;
  std::optional<std::string> notification_email;
  std::optional<std::int32_t> fix_block_reorgs;
  std::optional<std::string> current_hash;
  std::optional<bool> elastic_batch_enabled;
  std::optional<std::string> vl_account_id;
  std::optional<std::int32_t> charge_min_cap;
  std::optional<std::string> memo;
  std::optional<AddressBookConfig> address_book_config;
  std::optional<std::vector<DestinationAttributes>> extra_destinations;
  // From the keys "destination" and "destination_attributes".
  std::optional<DestinationAttributes> destination;
};

struct ListStreamsResponse {
  std::vector<Stream> data;
  PageInfo page_info;  // JSON key "pageInfo"
};

// A stream object (no array form): unknown keys skipped, a repeated known key
// or a missing required one failing; the primary destination never fails it.
bool read(json::Reader& r, Stream& out);
// Object or array form ("data", "pageInfo").
bool read(json::Reader& r, ListStreamsResponse& out);

}  // namespace velmora
