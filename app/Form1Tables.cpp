// The window's description tables: where each command icon and each edit box stands, what it
// shows and which tag it is bound to (the types are in Form1.h). One row per entry, in columns.

#include "app/Form1.h"

// clang-format off
std::vector<TForm1::TIconRow> TForm1::IconTable() {
  // Bit n of the output word carries the caption Y(n+1): element 0 is Y1, element 15 is Y16;
  // element 8 (Y9) has no row. Rows follow the screen order that Icons() promises, so Y3 precedes
  // Y2. Usually the default zone comes first and value 1 picks the second. Ystop, Ystop2 and
  // Ystop3 are the other way round: with bit 2 at 0 the Y3 icon matches its explicit zone and
  // shows stopblue.ico, and any other value falls to the default, stopred.ico. Only rows whose
  // value-1 zone stands second set blinks, since the empty partner zone alternates with that zone.
  return {
    // icon        name         group      left  top  bit               number  left  text         left  top  first zone                    second zone                    blinks
    {&Yrunp,     "Yrunp",     GroupBox1, 8,    20,  map_.pbOuts_word1_e[0],  "Y1",   12,   "Run+",      8,    56,  {-1, "ARWRT.ICO", 0},         {1, "arrright16.ico", 400},    true},
    {&Ystop,     "Ystop",     GroupBox1, 56,   20,  map_.pbOuts_word1_e[2],  "Y3",   64,   "Stop",      56,   56,  {0, "stopblue.ico", 300},     {-1, "stopred.ico", 100},      false},
    {&Yrunm,     "Yrunm",     GroupBox1, 104,  20,  map_.pbOuts_word1_e[1],  "Y2",   112,  "Run-",      108,  56,  {-1, "ARWLT.ICO", 0},         {1, "arrleft16.ico", 400},     true},
    {&Ystpdir,   "Ystpdir",   GroupBox1, 176,  18,  map_.pbOuts_word1_e[4],  "Y5",   184,  "Step/Dir",  168,  56,  {-1, "stp-dirblue.ico", 0},   {1, "stp-dirred.ico", 400},    false},
    {&Yhiz,      "Yhiz",      GroupBox1, 256,  20,  map_.pbOuts_word1_e[7],  "Y8",   264,  "Hi-Z",      260,  56,  {-1, "disconn-blu.ico", 0},   {1, "disconn-red.ico", 400},   false},
    {&Ygohome1,  "Ygohome1",  GroupBox4, 16,   20,  map_.pbOuts_word1_e[3],  "Y4",   24,   "GoHome",    8,    56,  {-1, "gohome-blu.ico", 0},    {1, "gohome-red.ico", 400},    true},
    {&Yrunp2,    "Yrunp2",    GroupBox4, 120,  20,  map_.pbOuts_word1_e[5],  "Y6",   128,  "GoSwitch",  104,  56,  {-1, "switch-blu.ico", 0},    {1, "switch-red.ico", 400},    true},
    {&Yrelsw1,   "Yrelsw1",   GroupBox4, 191,  20,  map_.pbOuts_word1_e[6],  "Y7",   200,  "RelSwitch", 176,  56,  {-1, "closwitch-blu.ico", 0}, {1, "closwitch-red.ico", 400}, true},
    {&Yswminus1, "Yswminus1", GroupBox4, 264,  20,  map_.pbOuts_word1_e[9], "Y10",  264,  "GO sw-",    256,  56,  {-1, "swminus-blu.ico", 0},   {1, "swminus-red.ico", 400},   false},
    {&Ystop2,    "Ystop2",    GroupBox4, 327,  20,  map_.pbOuts_word1_e[10], "Y11",  328,  "SWRzero",   312,  56,  {0, "swzero-blu.ico", 300},   {-1, "swzero-red.ico", 100},   false},
    {&Yrunp3,    "Yrunp3",    GroupBox5, 16,   24,  map_.pbOuts_word1_e[11], "Y12",  20,   "ThWarning", 4,    64,  {-1, "thwarn-blu.ico", 0},    {1, "thwarn-red.ico", 400},    false},
    {&Yrelsw2,   "Yrelsw2",   GroupBox5, 96,   24,  map_.pbOuts_word1_e[12], "Y13",  100,  "ValimDrop", 80,   64,  {-1, "valimdrop-blu.ico", 0}, {1, "valimdrop-red.ico", 400}, false},
    {&Yrelsw3,   "Yrelsw3",   GroupBox5, 200,  24,  map_.pbOuts_word1_e[13], "Y14",  204,  "GateLOW",   184,  64,  {-1, "gatelow-blu.ico", 0},   {1, "gatelow-red.ico", 400},   false},
    {&Yocd,      "Yocd",      GroupBox5, 263,  24,  map_.pbOuts_word1_e[14], "Y15",  266,  "OVRcurr",   255,  64,  {-1, "ocd-blu.ico", 0},       {1, "ocd-red.ico", 400},       false},
    {&Ystop3,    "Ystop3",    GroupBox5, 327,  24,  map_.pbOuts_word1_e[15], "Y16",  330,  "ThShutDn",  311,  64,  {0, "thermal-blu.ico", 300},  {-1, "thermal-red.ico", 100},  false},
  };
}

// Builds a new vector on each call and keeps nothing between calls. The first column is the
// address of the form's member, so it is valid while that member is still null and lets the box be
// stored through it. The group and tag columns are copied as they stand at the moment of the call:
// the group boxes and the register map have to be created first, or the rows carry null groups and
// tags that are not set up.
std::vector<TForm1::TEditRow> TForm1::EditTable() {
  // Values are matched to TEditRow by position alone, so a new field there needs a value at the
  // same place in each row. Element order is not screen order: Min speed stands left of Max speed
  // but is bound to plcSpeeds_e2, Max speed to e1. The operator's name differs where the label is
  // not enough: "Acceleration" labels a box in both gbSpeeds and gbCurrents, and "+" says nothing
  // by itself. Positions leave little room: hedPos ends at 80 + 104 = 184, and the "+" label
  // starts at 208, so widening it by more than 24 would overlap.
  return {
    // edit          name           group       left  top  width  height  tag             label           left  top  incremental  operator's name
    {&hedPos,      "hedPos",      gbPoss,     80,   0,   104,   26,     map_.plcPosRegs_e1,  "PosMot:",      8,    8,   false,       "PosMot"},
    {&hedPreset,   "hedPreset",   gbPoss,     80,   32,  104,   26,     map_.plcPosRegs_e2,  "PosPreset:",   8,    36,  false,       "PosPreset"},
    {&hedMark,     "hedMark",     gbPoss,     80,   64,  104,   26,     map_.plcPosRegs_e0,  "PosMark:",     8,    68,  false,       "PosMark"},
    {&hedPulseP,   "hedPulseP",   gbPoss,     224,  12,  72,    26,     map_.ptPulseP,       "+",            208,  16,  true,        "Incremental move +"},
    {&hedPulseM,   "hedPulseM",   gbPoss,     224,  48,  72,    26,     map_.ptPulseM,       "-",            208,  55,  true,        "Incremental move -"},
    {&hedMinspeed, "hedMinspeed", gbSpeeds,   8,    26,  80,    26,     map_.plcSpeeds_e2,   "Min speed",    8,    4,   false,       "Min speed"},
    {&hedMaxSpeed, "hedMaxSpeed", gbSpeeds,   112,  24,  80,    26,     map_.plcSpeeds_e1,   "Max speed",    112,  4,   false,       "Max speed"},
    {&hedAccel,    "hedAccel",    gbSpeeds,   232,  24,  64,    26,     map_.plcSpeeds_e3,   "Acceleration", 232,  4,   false,       "Acceleration rate"},
    {&hedDecel,    "hedDecel",    gbSpeeds,   336,  24,  64,    26,     map_.plcSpeeds_e4,   "Deceleration", 336,  4,   false,       "Deceleration rate"},
    {&hedCurrhold, "hedCurrhold", gbCurrents, 8,    26,  80,    26,     map_.plcCurrents_e1, "Hold",         8,    4,   false,       "Hold current"},
    {&hedCurrRun,  "hedCurrRun",  gbCurrents, 112,  24,  80,    26,     map_.plcCurrents_e2, "Run",          112,  4,   false,       "Run current"},
    {&hedCurrAcc,  "hedCurrAcc",  gbCurrents, 232,  24,  64,    26,     map_.plcCurrents_e3, "Acceleration", 232,  4,   false,       "Acceleration current"},
    {&hedCurrDec,  "hedCurrDec",  gbCurrents, 336,  24,  64,    26,     map_.plcCurrents_e4, "Deceleration", 336,  4,   false,       "Deceleration current"},
  };
}
// clang-format on
