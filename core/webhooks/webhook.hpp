// The filter template of a template-backed webhook, as the request bodies
// declared in schema/webhooks_bodies.py carry it. A template is one of eight
// kinds, each given either inline (the values themselves) or by list (names
// of lists created beforehand on the service); the kind's id names the
// template on the wire and in the path.
#pragma once

#include <string_view>
#include <variant>

#include "core/json/writer.hpp"
#include "velmora/records/webhooks.hpp"

namespace velmora::webhooks {

// Each input holds the inline form (index 0) or the by-list form (index 1).
using EvmWalletFilterInput = std::variant<EvmWalletFilterTemplate, EvmWalletFilterByListTemplate>;
using EvmContractEventsInput =
    std::variant<EvmContractEventsTemplate, EvmContractEventsByListTemplate>;
using EvmAbiFilterInput = std::variant<EvmAbiFilterTemplate, EvmAbiFilterByListTemplate>;
using SolanaWalletFilterInput =
    std::variant<SolanaWalletFilterTemplate, SolanaWalletFilterByListTemplate>;
using BitcoinWalletFilterInput =
    std::variant<BitcoinWalletFilterTemplate, BitcoinWalletFilterByListTemplate>;
using XrplWalletFilterInput = std::variant<XrplWalletFilterTemplate, XrplWalletFilterByListTemplate>;
using HyperliquidWalletEventsFilterInput =
    std::variant<HyperliquidWalletEventsFilterTemplate, HyperliquidWalletEventsFilterByListTemplate>;
using StellarWalletTransactionsFilterInput =
    std::variant<StellarWalletTransactionsFilterTemplate,
                 StellarWalletTransactionsFilterByListTemplate>;

// The template kinds in their fixed order (index = kind).
using TemplateArgs =
    std::variant<EvmWalletFilterInput, EvmContractEventsInput, EvmAbiFilterInput,
                 SolanaWalletFilterInput, BitcoinWalletFilterInput, XrplWalletFilterInput,
                 HyperliquidWalletEventsFilterInput, StellarWalletTransactionsFilterInput>;

inline constexpr std::string_view kTemplateIds[] = {
    "evmWalletFilter",
    "evmContractEvents",
    "evmAbiFilter",
    "solanaWalletFilter",
    "bitcoinWalletFilter",
    "xrplWalletFilter",
    "hyperliquidWalletEventsFilter",
    "stellarWalletTransactionsSourceAccountFilter",
};
static_assert(std::size(kTemplateIds) == std::variant_size_v<TemplateArgs>);

// The template's id ("evmWalletFilter", ...).
std::string_view template_id(const TemplateArgs& args);

// Writes the members "templateId" and "templateArgs" into an open object.
// The arguments object holds only the keys of the form given; nothing else
// tells the inline form from the by-list one.
void write_template_members(json::Writer& w, const TemplateArgs& args);

}  // namespace velmora::webhooks
