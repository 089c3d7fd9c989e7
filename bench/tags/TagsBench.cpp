// Conversions of a full Modbus read (125 registers) between protocol items and tag values, and
// the read-modify-write of a bit tag through its block element and block.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/Dispatcher.h"
#include "tags/Conversions.h"
#include "tags/PLCBlock.h"
#include "tags/TagBit.h"

namespace {

constexpr int kRegisters = 125;

TTagConversion Registers(TTagType type) {
  TTagConversion c;
  c.TagType = type;
  c.ProtocolTagType = pttWord;
  c.ProtocolItemBits = 16;
  return c;
}

TArrayOfDouble SomeRegisters() {
  TArrayOfDouble items(kRegisters);
  for (int i = 0; i < kRegisters; ++i) items[static_cast<size_t>(i)] = (i * 7919) & 0xFFFF;
  return items;
}

void BM_ProtocolToTagValues(benchmark::State& state) {
  const TTagConversion c = Registers(static_cast<TTagType>(state.range(0)));
  const TArrayOfDouble items = SomeRegisters();
  for (auto _ : state) {
    TArrayOfDouble values = ProtocolToTagValues(c, 0, items);
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(state.iterations() * kRegisters);
  state.SetLabel(TagTypeName(c.TagType));
}

void BM_TagToProtocolValues(benchmark::State& state) {
  const TTagConversion c = Registers(static_cast<TTagType>(state.range(0)));
  const TArrayOfDouble current = SomeRegisters();
  const TArrayOfDouble values = ProtocolToTagValues(c, 0, current);
  for (auto _ : state) {
    TArrayOfDouble items = TagToProtocolValues(c, 0, values, current);
    benchmark::DoNotOptimize(items.data());
  }
  state.SetItemsProcessed(state.iterations() * kRegisters);
  state.SetLabel(TagTypeName(c.TagType));
}

// pttWord over registers is the panel's case (no conversion needed); pttSmallInt takes the
// byte-image path for the same width.
BENCHMARK(BM_ProtocolToTagValues)->Arg(pttWord)->Arg(pttSmallInt)->Arg(pttLongInt)->Arg(pttFloat);
BENCHMARK(BM_TagToProtocolValues)->Arg(pttWord)->Arg(pttSmallInt)->Arg(pttLongInt)->Arg(pttFloat);

// A command bit of the output word: merge into the element's value, convert, write (a local
// block without driver answers at once), store, notify the element and the bit tag.
void BM_BitTagReadModifyWrite(benchmark::State& state) {
  TPLCBlock block;
  block.SetTagType(pttWord);
  TPLCBlockElement word;
  word.SetPLCBlock(&block);
  TTagBit bit;
  bit.SetStartBit(3);
  bit.SetEndBit(3);
  bit.SetPLCTag(&word);
  int changes = 0;
  bit.OnValueChange = [&](TComponent*) { ++changes; };
  double v = 0;
  for (auto _ : state) {
    v = 1 - bit.GetValue();
    bit.SetValue(v);
  }
  if (bit.GetValue() != v || changes == 0) state.SkipWithError("bit tag did not follow its writes");
  ProcessMessages();
}
BENCHMARK(BM_BitTagReadModifyWrite);

void BM_BitTagExtract(benchmark::State& state) {
  TPLCBlock block;
  block.SetTagType(pttWord);
  TPLCBlockElement word;
  word.SetPLCBlock(&block);
  TTagBit field;
  field.SetStartBit(12);
  field.SetEndBit(15);
  field.SetPLCTag(&word);
  for (auto _ : state) benchmark::DoNotOptimize(field.GetValue());
}
BENCHMARK(BM_BitTagExtract);

}  // namespace

BENCHMARK_MAIN();
