// Process-wide values fixed once at start-up and read by the handlers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ai/engine.h"
#include "ai/settings.h"
#include "archives/archives.h"
#include "core/options.h"
#include "drawings/drawings.h"
#include "platform/device.h"
#include "maps/jobs.h"
#include "maps/pins.h"
#include "maps/pmtiles.h"
#include "mesh/mesh.h"
#include "photos/photos.h"
#include "printing/printer.h"
#include "search/index.h"
#include "sharing/sharing.h"

namespace fh::core {

struct Library {
  Options options;
  std::string programFolder;
  std::string root;                      // the library root
  std::string indexFolder;
  std::vector<std::string> pdfjsFolders; // four, in lookup order
  platform::Device device;
  std::string modelOverride;             // the option "model", trimmed and lower-cased
  std::shared_ptr<archives::ArchiveServer> kiwix;  // null when there are no encyclopedia archives
  int archiveCount = 0;                  // .zim files our own archive server was started with
  std::string settingsFile;
  std::shared_ptr<const search::Index> index;  // empty when loading failed
  std::shared_ptr<ai::Settings> settings;      // this drive's per-machine settings
  std::shared_ptr<ai::Engine> engine;          // the offline AI
  std::shared_ptr<sharing::Sharing> sharing;   // the LAN and secure listeners
  std::shared_ptr<mesh::Store> meshStore;      // what the mesh radio heard
  std::shared_ptr<mesh::Link> meshLink;        // the mesh radio
  std::shared_ptr<maps::Pins> pins;            // the shared map pins
  std::shared_ptr<maps::TileServer> tiles;     // the map tile archives
  std::shared_ptr<maps::WideJob> wide;         // the wide-area map download
  std::shared_ptr<maps::SatJob> sat;           // the satellite photo download
  std::shared_ptr<photos::Photos> photos;      // photos and videos on plugged-in drives
  std::shared_ptr<printing::Printer> printer;  // the receipt printer
  std::shared_ptr<drawings::Drawings> drawings;  // the drawing page's store
};

}  // namespace fh::core
