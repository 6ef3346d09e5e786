// Loads the QDC board plugin with dlopen and resolves its sixteen exports, the
// way the server does.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "varkos2/varkos2_plugin.h"

// Owns one dlopen handle to the plugin at path_. Load fills the sixteen public function pointers
// from that handle, and Unload closes it and then checks that the library is gone. Copying is
// deleted so that two owners never dlclose the same handle.
class QdcPluginLoader {
public:
    explicit QdcPluginLoader(std::string path) : path_(std::move(path)) {}
    // A test that fails before TearDown still closes the library here; once the handle is cleared,
    // Unload returns true without touching anything.
    ~QdcPluginLoader() { Unload(); }

    QdcPluginLoader(const QdcPluginLoader &) = delete;
    QdcPluginLoader &operator=(const QdcPluginLoader &) = delete;

    // Empty on success, otherwise what went wrong.
    std::string Load()
    {
        // RTLD_NOW binds every symbol of the plugin at load time, so an undefined reference fails
        // here rather than at the first call. RTLD_LOCAL keeps the plugin's symbols out of the
        // global namespace.
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            // dlerror can return null, so a fixed text stands in as the error.
            const char *e = dlerror();
            return e ? e : "dlopen failed";
        }
        // Every export is tried even after one fails, so missing collects all the absent names,
        // each after a space. For example, two absent exports give "unresolved: Varkos2_Close
        // Varkos2_ReadData".
        std::string missing;
        Resolve(Open, "Varkos2_Open", missing);
        Resolve(Close, "Varkos2_Close", missing);
        Resolve(GetDeviceTree, "Varkos2_GetDeviceTree", missing);
        Resolve(GetParentHandle, "Varkos2_GetParentHandle", missing);
        Resolve(GetNodeProperties, "Varkos2_GetNodeProperties", missing);
        Resolve(GetNodePropertiesByQuery, "Varkos2_GetNodePropertiesByQuery", missing);
        Resolve(SetValue, "Varkos2_SetValue", missing);
        Resolve(SetValueByQuery, "Varkos2_SetValueByQuery", missing);
        Resolve(GetValue, "Varkos2_GetValue", missing);
        Resolve(GetValueByQuery, "Varkos2_GetValueByQuery", missing);
        Resolve(SendCommand, "Varkos2_SendCommand", missing);
        Resolve(SendCommandByQuery, "Varkos2_SendCommandByQuery", missing);
        Resolve(ReadData, "Varkos2_ReadData", missing);
        Resolve(ReadDataByQuery, "Varkos2_ReadDataByQuery", missing);
        Resolve(FreePointer, "Varkos2_FreePointer", missing);
        Resolve(FreePointerByQuery, "Varkos2_FreePointerByQuery", missing);
        // Success is the empty string, which is what the fixture's SetUp asserts. Pointers that
        // did resolve stay set even when others are missing.
        return missing.empty() ? std::string() : "unresolved:" + missing;
    }

    // Closes the library; true when it is really gone from the process (a
    // library that cannot be unloaded would keep its tree between fixtures).
    bool Unload()
    {
        if (!handle_) {
            return true;
        }
        // handle_ is cleared before the probe below, so a second Unload returns true at once
        // instead of closing again.
        dlclose(handle_);
        handle_ = nullptr;
        // RTLD_NOLOAD returns a handle only if the library is still resident, and never loads it.
        // The probe takes a reference of its own, which is why it is closed again before false is
        // returned.
        void *still = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (still) {
            dlclose(still);
            return false;
        }
        return true;
    }

    const std::string &Path() const { return path_; }
    void *Handle() const { return handle_; }

    // Each pointer stays null until Load resolves it from the current handle.
    int32_t (*Open)(const char *, uint32_t *) = nullptr;
    int32_t (*Close)(uint32_t) = nullptr;
    int32_t (*GetDeviceTree)(uint32_t, char *) = nullptr;
    int32_t (*GetParentHandle)(uint32_t, uint32_t *) = nullptr;
    int32_t (*GetNodeProperties)(uint32_t, char *, uint32_t *) = nullptr;
    int32_t (*GetNodePropertiesByQuery)(uint32_t, const char *, char *, uint32_t *) = nullptr;
    int32_t (*SetValue)(uint32_t, const char *) = nullptr;
    int32_t (*SetValueByQuery)(uint32_t, const char *, const char *) = nullptr;
    int32_t (*GetValue)(uint32_t, char *) = nullptr;
    int32_t (*GetValueByQuery)(uint32_t, const char *, char *) = nullptr;
    int32_t (*SendCommand)(uint32_t) = nullptr;
    int32_t (*SendCommandByQuery)(uint32_t, const char *) = nullptr;
    int32_t (*ReadData)(uint32_t, uint32_t, PluginDataBlock *) = nullptr;
    int32_t (*ReadDataByQuery)(uint32_t, const char *, uint32_t, PluginDataBlock *) = nullptr;
    int32_t (*FreePointer)(uint32_t, PluginDataBlock *) = nullptr;
    int32_t (*FreePointerByQuery)(uint32_t, const char *, PluginDataBlock *) = nullptr;

private:
    // Casts the address that dlsym returns to the pointer type being filled; a null result adds
    // the name to missing.
    template <typename Fn>
    void Resolve(Fn &fn, const char *name, std::string &missing)
    {
        fn = reinterpret_cast<Fn>(dlsym(handle_, name));
        if (!fn) {
            missing += ' ';
            missing += name;
        }
    }

    std::string path_;
    void *handle_ = nullptr;
};
