#pragma once

/// The Solidity contract ABI codec, namespace eth::abi:
/// - type.h: the supported ABI types (`Type`, `ParseType`);
/// - model.h: functions and events parsed from the ABI's JSON text (`ParseAbi`),
///   their signatures, selectors and topics;
/// - value.h: `Value`, the C++ form of arguments and results, and `NamedValues`;
/// - encode.h: `Pack`, `EncodeArguments`, `EncodeLog`, topic filters;
/// - decode.h: `UnpackOutputs`, `UnpackCall`, `DecodeArguments`, `DecodeLog`.
///
/// Example, a view call and its answer:
///
///     auto abi = eth::abi::ParseAbi(json);              // once, at start-up
///     const auto* fn = abi.value.FindFunction("getRelay");
///     auto data = eth::abi::Pack(*fn, {relay_address}); // call data for eth_call
///     auto out = eth::abi::UnpackOutputs(*fn, answer);
///     auto owner = out.value.Get<eth::Address>("owner");

#include "eth/abi/decode.h"
#include "eth/abi/encode.h"
#include "eth/abi/model.h"
#include "eth/abi/type.h"
#include "eth/abi/value.h"
