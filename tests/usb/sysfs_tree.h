// Temporary sysfs trees laid out as the kernel lays them out: a device's directory under
// sys/devices, and its /sys/bus/usb/devices entry a link to it. Shared by the sysfs loader,
// hotplug, hub-port and filter tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

// The text, freed; "(none)" for NULL.
inline std::string text(char *value)
{
    std::string result = value ? value : "(none)";
    free(value);
    return result;
}

inline void writeText(const fs::path &path, const std::string &content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string deviceUevent(const std::string &major = "189", const std::string &minor = "1",
                                const std::string &devName = "bus/usb/001/002")
{
    return "MAJOR=" + major + "\nMINOR=" + minor + "\nDEVNAME=" + devName +
           "\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=46d/c52b/1201\nTYPE=0/0/0\n"
           "BUSNUM=001\nDEVNUM=002\n";
}

inline std::string hubUevent(const std::string &major = "189", const std::string &minor = "0",
                             const std::string &devName = "bus/usb/001/001")
{
    return "MAJOR=" + major + "\nMINOR=" + minor + "\nDEVNAME=" + devName +
           "\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=1d6b/2/600\nTYPE=9/0/1\n";
}

inline std::string descriptorBytes()
{
    const unsigned char device[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x6d, 0x04, 0x2b, 0xc5, 0x01, 0x12, 1, 2, 3, 1};
    return std::string(reinterpret_cast<const char *>(device), sizeof device);
}

// A device's directory at sys<kernelPath> below root (kernelPath as hotplug names it,
// "/devices/pci0/usb1/1-1") with the attributes the loader needs, and its entry in
// sys/bus/usb/devices, a relative link as the kernel makes it.
inline void SysfsTree_addDevice(const fs::path &root, const std::string &kernelPath, const std::string &uevent)
{
    const std::string below = kernelPath.substr(1);
    const fs::path dir = root / "sys" / below;
    writeText(dir / "uevent", uevent);
    writeText(dir / "descriptors", descriptorBytes());
    writeText(dir / "speed", "480\n");
    fs::create_directories(root / "sys/bus/usb/devices");
    fs::create_directory_symlink(fs::path("../../..") / below, root / "sys/bus/usb/devices" / dir.filename());
}
