// ReplicationScheduleHTMLConverter: renders a computed schedule, with the
// group list it was computed from, as one self-contained HTML page for
// people: a timeline per group with the planned replicas, the bandwidth they
// add up to, the RPO deadlines, the stretches where an RPO would be
// exceeded, each group's RPO and a colour key.
//
// Built for one rendering on the scheduler's work queue and not shared.
#pragma once

#include "platform/kernix/Object.h"
#include "server/policyEngine/ReplicationPolicyEngine.h"
#include "server/policyEngine/ReplicationSchedule.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Tav::PolicyEngine {

class ReplicationScheduleHTMLConverter : public Kernix::ObjectImpl {
public:
   ReplicationScheduleHTMLConverter(const std::vector<GroupSchedulingState>& groups,
                                    Kernix::Ref<ReplicationSchedule> schedule);
   ~ReplicationScheduleHTMLConverter() override = default;

   // The whole page; each call starts from an empty page and no warning. A
   // schedule with no entry gives a short page that says so.
   std::string Render();

   // "%1 days ", "%1 hours ", "%1 minutes ", "%1 seconds" pieces of a length.
   static std::string DurationText(int64_t seconds);
   // The colour of group index i.
   static const char* GroupColour(size_t i);
   // a blended towards b by f ("#RRGGBB" texts).
   static std::string Blend(const std::string& a, const std::string& b, double f);
   // Green at 0, yellow at 0.5, red at 1.
   static std::string HeatColour(double v);

private:
   struct Cell {
      uint32_t width = 0;
      std::string colour;
      std::string tooltip;
      std::string align;
      std::string content;
   };

   void Prepare();
   int32_t Pixel(int64_t t) const;
   int32_t Height(double bandwidth) const;
   std::string TimeText(int64_t t, bool withDate) const;
   void Row(const std::string& label, const std::string& tooltip, int32_t height, const std::vector<Cell>& cells);
   void TableHead(const std::string& title);
   void TimeMarkers(bool relative);
   std::vector<Cell> BandwidthTimeline();
   void RenderStub();

   double _pixelsPerSecond = 0;
   double _pixelsPerMBps = 0;
   double _totalBandwidth = 0;
   int32_t _timeFrameEnd = 0;
   double _peakBandwidth = 0;
   std::vector<std::vector<int32_t>> _plannedStarts;
   std::vector<std::vector<int64_t>> _deadlines;
   std::string _page;
   std::string _warnings;
   std::vector<GroupSchedulingState> _groups;
   std::map<std::string, size_t> _groupIndex;
   Kernix::Ref<ReplicationSchedule> _schedule;
   int64_t _clockOffset = 0;
};

} // namespace Tav::PolicyEngine
