// The bridge's start options. Built with the defaults by main and never changed; the dispatcher
// keeps a pointer to it.
#pragma once

#include <string>

namespace velk {

class iConfigRead {
public:
    virtual std::string getDataPath() const = 0;
    virtual bool runInDaemon() const = 0;
    virtual std::string getConfigPath() const = 0;
    virtual bool getLogDebugEnable() const = 0;

protected:
    ~iConfigRead() = default;
};

class Config : public iConfigRead {
public:
    std::string getDataPath() const override { return data_path_; }
    bool runInDaemon() const override { return daemon_; }
    std::string getConfigPath() const override { return config_path_; }
    bool getLogDebugEnable() const override { return debug_log_; }

private:
    std::string data_path_ = "/data/app/conf/";
    bool daemon_ = false;
    std::string config_path_ = "/data/app/conf/";
    bool debug_log_ = false;
};

}  // namespace velk
