// The two hidden key sequences, kept in one place. Each runs inside a 10-second window that the
// status timer measures and closes.
//
// Factory test: three clicks and a pause open the window (step 1); then a click (step 2), a
// click (step 3) - each a single click, more than 600 ms after the previous release so it is no
// double click - and a hold of FACTORY_HOLD_SECONDS completes it: the marker file is created and
// the device reboots.
//
// Debug access: a series of DEBUG_OPEN_COUNT clicks and a pause open the window (step 1); then
// DEBUG_GESTURES double clicks: the last one runs the debug script and flashes device scene 5.
#pragma once

enum gesture_kind { GESTURE_CLICK, GESTURE_DOUBLE_CLICK };

// The gestures that advance the factory test from step 1 to 2 and from 2 to 3.
constexpr gesture_kind FACTORY_STEPS[2] = {GESTURE_CLICK, GESTURE_CLICK};
constexpr int FACTORY_HOLD_SECONDS = 5;

// No other series action uses 5 clicks (3 joins, 6 stops the HomeKit server, 8 to 10 reset).
constexpr int DEBUG_OPEN_COUNT = 5;
constexpr gesture_kind DEBUG_GESTURE = GESTURE_DOUBLE_CLICK;
constexpr int DEBUG_GESTURES = 5;

// Window lengths and the pause that lets a series settle before it acts.
constexpr int GESTURE_WINDOW_MS = 10000;
constexpr int SERIES_SETTLE_MS = 400;
