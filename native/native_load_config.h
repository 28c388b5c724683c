#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/config_reader.h"

namespace vantor {

// The alignment a load asks for; the load configuration yields only Union and Jagged.
enum class FactorPanelAlignmentMode : int32_t { None = 0, Union = 1, Intersection = 2, Jagged = 3 };

// The parsed configuration of vn_load_data; immutable once built.
struct NativeLoadConfig {
  std::string DateColumn = "dt";
  std::string InstrumentColumn = "symbol";
  std::optional<StringDictionary> ComputedFields;
  std::optional<StringDictionary> AliasTemplates;
  FactorPanelAlignmentMode AlignmentMode = FactorPanelAlignmentMode::Jagged;
  bool AssumeContract = false;
  bool ComputedFieldsFloat32Arithmetic = false;

  // Reads the keys in a fixed order; the first refusal ends the parse.
  static NativeLoadConfig Parse(std::string_view text);
};

}  // namespace vantor
