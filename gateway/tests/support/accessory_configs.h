// Type configurations of the accessory tests, in the shape of "devices/<type>.conf".
#pragma once

#include <map>
#include <string>

namespace velk {
namespace test {

// Maps each device type to its configuration as JSON text. The fixture copies the map into its
// fake manager, which parses a text when its type is first requested and caches the result; a type
// without an entry yields a null configuration. Each key must equal the "type" inside its text,
// and no text may contain a closing parenthesis followed by a double quote, which would end the
// raw string. The upload and prop tables are keyed by resource, korvex2velk by property name: for
// the plug, "{1}" on 4.1.85 pairs with channel_0 'on', and 'on' pairs back with "1" on 4.1.85.
inline std::map<std::string, std::string> AccessoryConfigs() {
  return {
      {"plug", R"({"type":"plug","mode":"alway_wake",
        "props":{"channel_0":{"default":"off","type":"status"},"neutral_0":{"default":"off","type":"status"},
                 "load_power":{"default":0,"type":"status","sync":false},"protect":{"default":"","type":"status","sync":false}},
        "prop_trans":{
          "velk2korvex_upload":{"4.1.85":[["{1}","p;channel_0;'on'"],["{0}","p;channel_0;'off'"]],
                                "0.12.85":[["*","p;load_power;*.f"]],"0.13.85":[["*","n;power_cost;*.f"]],
                                "8.0.2030":[["*","p;protect;*.s"]]},
          "velk2korvex_prop":{"4.1.85":[["{1}","p;channel_0;'on'"],["{0}","p;channel_0;'off'"]],
                              "0.12.85":[["*","p;load_power;*.f"]],"8.0.2030":[["*","p;protect;*.s"]]},
          "korvex2velk":{"channel_0":["4.1.85",[["'on'","1"],["'off'","0"]]],
                         "neutral_0":["4.2.85",[["'on'","1"],["'off'","0"]]]}}})"},
      {"ctrl_86plug", R"({"type":"ctrl_86plug","mode":"alway_wake",
        "props":{"channel_0":{"default":"off","type":"status"},"load_power":{"default":0,"type":"status","sync":false}},
        "prop_trans":{
          "velk2korvex_upload":{"4.1.85":[["{1}","p;channel_0;'on'"],["{0}","p;channel_0;'off'"]],
                                "0.12.85":[["*","p;load_power;*.f"]]},
          "velk2korvex_prop":{"4.1.85":[["{1}","p;channel_0;'on'"],["{0}","p;channel_0;'off'"]],
                              "0.12.85":[["*","p;load_power;*.f"]]},
          "korvex2velk":{"channel_0":["4.1.85",[["'on'","1"],["'off'","0"]]],
                         "load_power":["0.12.85",[["*","*"]]]}}})"},
      {"cube", R"({"type":"cube","mode":"alway_sleep","props":{},
        "prop_trans":{"velk2korvex_upload":{"0.3.85":[["*","p;angle;*.i"]]},
                      "velk2korvex_prop":{"0.3.85":[["*","p;angle;*.i"]]},"korvex2velk":{}}})"},
      {"sensor_motion", R"({"type":"sensor_motion","mode":"alway_sleep","props":{},
        "prop_trans":{"velk2korvex_upload":{"0.4.85":[["{1}","e;motion;_"]],"0.11.85":[["*","p;illumination;*.i"]]},
                      "velk2korvex_prop":{"0.11.85":[["*","p;illumination;*.i"]]},"korvex2velk":{}}})"},
      {"sensor_magnet", R"({"type":"sensor_magnet","mode":"alway_sleep","props":{},
        "prop_trans":{"velk2korvex_upload":{"3.1.85":[["{1}","e;open;_"],["{0}","e;close;_"]]},
                      "velk2korvex_prop":{},"korvex2velk":{}}})"},
      {"sensor_natgas", R"({"type":"sensor_natgas","mode":"alway_wake",
        "props":{"read_info":{"default":0,"type":"status","sync":false},"density":{"default":3,"type":"status","sync":false}},
        "prop_trans":{"velk2korvex_upload":{},"velk2korvex_prop":{},
          "korvex2velk":{"read_info":["13.2.85",[["*","*"]]],"write_info":["14.1.85",[["*","*"]]]}}})"},
      {"sensor_smoke", R"({"type":"sensor_smoke","mode":"alway_wake",
        "props":{"read_info":{"default":0,"type":"status","sync":false}},
        "prop_trans":{"velk2korvex_upload":{},"velk2korvex_prop":{},
          "korvex2velk":{"read_info":["13.2.85",[["*","*"]]],"write_info":["14.1.85",[["*","*"]]]}}})"},
      {"sensor_ht", R"({"type":"sensor_ht","mode":"alway_sleep","props":{},
        "prop_trans":{"velk2korvex_upload":{"0.1.85":[["*","p;temperature;*.i"]],"0.2.85":[["*","p;humidity;*.i"]]},
                      "velk2korvex_prop":{"0.1.85":[["*","p;temperature;*.i"]],"0.2.85":[["*","p;humidity;*.i"]]},
                      "korvex2velk":{}}})"},
      {"ctrl_lnx", R"({"type":"ctrl_lnx","mode":"alway_wake",
        "props":{"channel_0":{"default":"off","type":"status","sync":false},"channel_1":{"default":"on","type":"status","sync":false}},
        "prop_trans":{"velk2korvex_upload":{"4.1.85":[["{1}","p;channel_0;'on'"],["{0}","p;channel_0;'off'"]]},
          "velk2korvex_prop":{"4.1.85":[["{1}","p;channel_0;'on'"],["{0}","p;channel_0;'off'"]]},
          "korvex2velk":{"channel_0":["4.1.85",[["'on'","1"],["'off'","0"]]],"channel_1":["4.2.85",[["'on'","1"],["'off'","0"]]]}}})"},
      {"ctrl_neutralx", R"({"type":"ctrl_neutralx","mode":"alway_wake",
        "props":{},
        "prop_trans":{"velk2korvex_upload":{"4.1.85":[["{1}","p;neutral_0;'on'"],["{0}","p;neutral_0;'off'"]]},
          "velk2korvex_prop":{"4.1.85":[["{1}","p;neutral_0;'on'"],["{0}","p;neutral_0;'off'"]]},
          "korvex2velk":{"neutral_0":["4.1.85",[["'on'","1"],["'off'","0"]]],"neutral_1":["4.2.85",[["'on'","1"],["'off'","0"]]]}}})"},
      {"light", R"({"type":"light","mode":"alway_wake","props":{},
        "prop_trans":{"velk2korvex_upload":{"4.1.85":[["{1}","p;power_status;'on'"],["{0}","p;power_status;'off'"]],
                                            "14.1.85":[["*","p;light_level;*.i"]],"14.2.85":[["*","p;colour_temperature;*.i"]]},
          "velk2korvex_prop":{"4.1.85":[["{1}","p;power_status;'on'"],["{0}","p;power_status;'off'"]],
                              "14.1.85":[["*","p;light_level;*.i"]],"14.2.85":[["*","p;colour_temperature;*.i"]]},
          "korvex2velk":{"power_status":["4.1.85",[["'on'","1"],["'off'","0"]]],
                         "light_level":["14.1.85",[["*","*"]]],"colour_temperature":["14.2.85",[["*","*"]]]}}})"},
      {"curtain", R"({"type":"curtain","mode":"alway_wake",
        "props":{"run_state":{"default":"stop","type":"status","sync":false},"power_mode":{"default":2,"type":"status","sync":false}},
        "prop_trans":{"velk2korvex_upload":{"1.1.85":[["*","p;curtain_level;*.i"]]},
          "velk2korvex_prop":{"1.1.85":[["*","p;curtain_level;*.i"]]},
          "korvex2velk":{"curtain_level":["1.1.85",[["*","*"]]],"target_level":["1.2.85",[["*","*"]]],
                         "toggle_device":["14.2.85",[["'open'","1"],["'close'","0"],["'stop'","2"]]]}}})"},
      {"lock", R"({"type":"lock","mode":"alway_wake","props":{},
        "prop_trans":{"velk2korvex_upload":{"13.4.85":[["*","p;lock_control;*.s"]],"13.2.85":[["*","p;door_state;*.s"]]},
          "velk2korvex_prop":{"13.4.85":[["*","p;lock_control;*.s"]],"13.2.85":[["*","p;door_state;*.s"]]},
          "korvex2velk":{"spk_vol":["8.0.2100",[["*","*"]]],"door_vol":["8.0.2101",[["*","*"]]],"all_uid":["8.0.2200",[["*","*"]]]}}})"},
  };
}

}  // namespace test
}  // namespace velk
