#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/audio_graph.h"
#include "engine/transport_timeline.h"
#include "protocol/protocol_writer.h"
#include "render/render_lines.h"
#include "render/render_output.h"
#include "render/render_track.h"

namespace vell {

// The frames a render writes: the requested length plus the part of the
// graph's tail that reaches beyond two seconds.
std::int64_t renderOutputLength(const AudioGraph& graph, std::int64_t frames);

// Renders the compiled graph block by block into `output`: blocks end at
// tempo-segment boundaries, every track's MIDI arrives at its exact frame,
// and the graph's latency lead-in is rendered but not written, so that the
// file holds exactly `outputLength` frames whose frame k is the sound of
// render frame k. Writes a progress line whenever the rendered share passes
// another hundredth. The graph must have been compiled for blocks of up to
// `blockSize` frames with the tracks' instances. Up to `jobs` threads, the
// calling one included, share each block; the file is the same for any number.
bool renderBlocks(AudioGraph& graph, const TransportTimeline& timeline,
                  std::vector<RenderTrack>& tracks, int blockSize, std::int64_t outputLength,
                  RenderOutput& output, ProtocolWriter& writer, RenderFailure& failure,
                  std::size_t jobs = 1);

}  // namespace vell
