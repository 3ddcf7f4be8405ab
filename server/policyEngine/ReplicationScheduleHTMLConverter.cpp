#include "server/policyEngine/ReplicationScheduleHTMLConverter.h"

#include "platform/kernix/Format.h"
#include "platform/kernix/Time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Tav::PolicyEngine {

namespace {

constexpr uint32_t kTimelineWidth = 1400;
constexpr uint32_t kLabelWidth = 100;
constexpr uint32_t kTableWidth = 1505;

const char* const kPalette[] = {"#FF0000", "#0000FF", "#008000", "#FFA500", "#8A2BE2", "#FFD700", "#FF10B0", "#3CB371"};

const char* const kHeadBlock =
   "<style type=\"text/css\">\n"
   "#tooltip { border: 1px solid #CCC; background-color: #FAFAFA; position: absolute; visibility: hidden; "
   "overflow: hidden; font-size: 12px; }\n"
   "#tooltip p { margin: 0px; padding: 4px 2px; }\n"
   "</style>\n"
   "<script type=\"text/javascript\">\n"
   "function ShowTooltip(title, evt) {\n"
   "  var tip = document.getElementById('tooltip');\n"
   "  var x = evt.clientX + 10 + (document.documentElement.scrollLeft || document.body.scrollLeft);\n"
   "  var y = evt.clientY + 10 + (document.documentElement.scrollTop || document.body.scrollTop);\n"
   "  var maxX = document.body.clientWidth - 150;\n"
   "  if (x > maxX) { x = maxX; }\n"
   "  tip.style.left = x + 'px';\n"
   "  tip.style.top = y + 'px';\n"
   "  tip.innerHTML = '<p>' + title + '</p>';\n"
   "  tip.style.visibility = 'visible';\n"
   "}\n"
   "function HideTooltip() {\n"
   "  document.getElementById('tooltip').style.visibility = 'hidden';\n"
   "}\n"
   "</script>\n";

const char* const kTooltipHolder = "<div id=\"tooltip\"></div>";

std::string Fixed2(double v)
{
   char buf[64];
   std::snprintf(buf, sizeof buf, "%.2lf", v);
   return buf;
}

} // namespace

ReplicationScheduleHTMLConverter::ReplicationScheduleHTMLConverter(const std::vector<GroupSchedulingState>& groups,
                                                                   Kernix::Ref<ReplicationSchedule> schedule)
   : _groups(groups),
     _schedule(std::move(schedule))
{
   for (size_t i = 0; i < _groups.size(); ++i) {
      _groupIndex[_groups[i].groupId] = i;
   }
}

std::string ReplicationScheduleHTMLConverter::DurationText(int64_t s)
{
   const int64_t days = s / 86400;
   const int64_t minutes = (s / 60) % 60;
   const int64_t hours = (s / 3600) % 24;
   std::string out;
   if (s >= 86400) {
      out += Kernix::ASPrint("%1 days ", days);
   }
   if (s < 86400 || hours > 0 || minutes > 0) {
      if (!(s < 86400 && hours == 0)) {
         out += Kernix::ASPrint("%1 hours ", hours);
      }
      if (minutes > 0) {
         out += Kernix::ASPrint("%1 minutes ", minutes);
      }
   }
   if (days == 0 && hours == 0 && !(minutes > 0 && s % 60 == 0)) {
      out += Kernix::ASPrint("%1 seconds", s % 60);
   }
   return out;
}

const char* ReplicationScheduleHTMLConverter::GroupColour(size_t i) { return kPalette[i % 8]; }

std::string ReplicationScheduleHTMLConverter::Blend(const std::string& a, const std::string& b, double f)
{
   auto component = [](const std::string& c, int i) {
      return static_cast<int>(std::strtol(c.substr(1 + 2 * i, 2).c_str(), nullptr, 16));
   };
   int out[3];
   for (int i = 0; i < 3; ++i) {
      double first = component(a, i);
      double second = component(b, i);
      out[i] = std::clamp(static_cast<int>(std::floor((second - first) * f + first + 0.5)), 0, 255);
   }
   char buf[16];
   std::snprintf(buf, sizeof buf, "#%02X%02X%02X", out[0], out[1], out[2]);
   return buf;
}

std::string ReplicationScheduleHTMLConverter::HeatColour(double v)
{
   v = std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0);
   if (v <= 0.5) {
      return Blend("#00FF00", "#FFFF00", 2 * v);
   }
   return Blend("#FFFF00", "#FF0000", 2 * (v - 0.5));
}

int32_t ReplicationScheduleHTMLConverter::Pixel(int64_t t) const
{
   return static_cast<int32_t>(
      std::floor(static_cast<double>(t - static_cast<int64_t>(_schedule->time)) * _pixelsPerSecond + 0.5));
}

int32_t ReplicationScheduleHTMLConverter::Height(double bandwidth) const
{
   return static_cast<int32_t>(std::floor(bandwidth * _pixelsPerMBps + 0.5));
}

std::string ReplicationScheduleHTMLConverter::TimeText(int64_t t, bool withDate) const
{
   Kernix::System::DateTime when = Kernix::System::DateTime::FromUtcTime(t * 1000000 + _clockOffset);
   int year, month, day, hour, minute, second, micros;
   when.GetFields(year, month, day, hour, minute, second, micros);
   char buf[64];
   if (withDate) {
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
   } else {
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, second);
   }
   return buf;
}

void ReplicationScheduleHTMLConverter::Row(const std::string& label, const std::string& tooltip, int32_t height,
                                           const std::vector<Cell>& cells)
{
   const std::string tipOpen = tooltip.empty() ? "" : " onmouseover=\"ShowTooltip('";
   const std::string tipClose = tooltip.empty() ? "" : "', event);\" onmouseout=\"HideTooltip();\"";
   const std::string heightOpen = height > 0 ? " height=\"" : "";
   const std::string heightText = height > 0 ? std::to_string(height) : "";
   const std::string heightClose = height > 0 ? "\"" : "";
   _page += Kernix::ASPrint("<tr> <td width=\"%1\"%2%3%4> <small>%5</small> </td>\n<td> <table border=\"0\" "
                            "cellpadding=\"0\" cellspacing=\"0\">\n<tr%6%7%8>",
                            kLabelWidth, tipOpen, tooltip, tipClose, label, heightOpen, heightText, heightClose);
   uint64_t total = 0;
   for (const Cell& cell : cells) {
      _page += Kernix::ASPrint("<td width=\"%1\"", cell.width);
      if (!cell.colour.empty()) {
         _page += Kernix::ASPrint(" bgcolor=\"%1\"", cell.colour);
      }
      if (!cell.tooltip.empty()) {
         _page +=
            Kernix::ASPrint(" onmouseover=\"ShowTooltip('%1', event);\" onmouseout=\"HideTooltip();\"", cell.tooltip);
      }
      if (!cell.align.empty()) {
         _page += Kernix::ASPrint(" align=\"%1\"", cell.align);
      }
      _page += ">";
      if (!cell.content.empty()) {
         _page += Kernix::ASPrint("<small>%1</small>", cell.content);
      }
      _page += "</td>\n";
      total += cell.width;
   }
   if (total > kTimelineWidth) {
      _warnings += Kernix::ASPrint("Timeline cell width overflow for %1!! <br>", label);
   } else if (total < kTimelineWidth) {
      _page += Kernix::ASPrint("<td width=\"%1\"></td>", kTimelineWidth - total);
   }
   _page += "</table><td> </tr>\n";
}

void ReplicationScheduleHTMLConverter::TableHead(const std::string& title)
{
   _page += Kernix::ASPrint("<h4>%1</h4><table border=\"1\" cellspacing=\"0\" width=\"%2\">\n", title, kTableWidth);
}

void ReplicationScheduleHTMLConverter::TimeMarkers(bool relative)
{
   std::vector<Cell> cells;
   for (uint32_t x = 0; x < kTimelineWidth; x += 140) {
      int64_t t = static_cast<int64_t>(x / _pixelsPerSecond);
      if (!relative) {
         t += _schedule->time;
      }
      cells.push_back({140, "", "", "", "&darr;" + TimeText(t, false)});
   }
   Row("Time", "Time markers", 0, cells);
}

void ReplicationScheduleHTMLConverter::Prepare()
{
   _clockOffset =
      Kernix::System::GetUtcDateTime().GetUtcTime() - static_cast<int64_t>(Kernix::System::GetMonotonicTime());
   _plannedStarts.assign(_groups.size(), {});
   _deadlines.assign(_groups.size(), {});
   _timeFrameEnd = 0;
   _peakBandwidth = 0;
   for (const ScheduleEntry& e : _schedule->_entries) {
      if (_groups.empty()) {
         break;
      }
      // An id that is not in the list counts as the first group's.
      size_t g = _groupIndex.emplace(e.groupId, 0).first->second;
      _plannedStarts[g].push_back(e.time);
      _timeFrameEnd = std::max(_timeFrameEnd, e.time + _groups[g].estimatedDuration);
   }
   const int64_t frame = static_cast<int64_t>(_timeFrameEnd) - _schedule->time;
   _pixelsPerSecond = frame > 0 ? kTimelineWidth / static_cast<double>(frame) : 0;
   for (size_t g = 0; g < _groups.size(); ++g) {
      const GroupSchedulingState& grp = _groups[g];
      _deadlines[g].push_back(static_cast<int64_t>(grp.lastStart) + grp.rpo);
      for (int32_t s : _plannedStarts[g]) {
         if (static_cast<int64_t>(s) + grp.rpo < _timeFrameEnd) {
            _deadlines[g].push_back(static_cast<int64_t>(s) + grp.rpo);
         }
      }
   }
   _totalBandwidth = 0;
   for (const GroupSchedulingState& grp : _groups) {
      _totalBandwidth += grp.estimatedBandwidth;
   }
   _pixelsPerMBps = _totalBandwidth > 0 ? static_cast<double>(_groups.size() * 50) / _totalBandwidth : 0;
}

std::vector<ReplicationScheduleHTMLConverter::Cell> ReplicationScheduleHTMLConverter::BandwidthTimeline()
{
   struct Event {
      int64_t time;
      size_t group;
      bool start;
      double before = 0;
   };
   std::vector<Event> events;
   for (size_t g = 0; g < _groups.size(); ++g) {
      const GroupSchedulingState& grp = _groups[g];
      const int64_t runningEnd = static_cast<int64_t>(grp.lastStart) + grp.estimatedDuration;
      if (grp.inProgress && runningEnd >= _schedule->time) {
         events.push_back({0, g, true});
         events.push_back({runningEnd, g, false});
      }
      for (int32_t s : _plannedStarts[g]) {
         events.push_back({s, g, true});
         events.push_back({static_cast<int64_t>(s) + grp.estimatedDuration, g, false});
      }
   }
   std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
   double total = 0;
   int64_t previous = -1;
   for (Event& e : events) {
      e.before = total;
      if (e.time > previous && total > _peakBandwidth) {
         _peakBandwidth = total;
      }
      previous = e.time;
      total += e.start ? _groups[e.group].estimatedBandwidth : -_groups[e.group].estimatedBandwidth;
   }
   std::vector<Cell> cells;
   int32_t lastPixel = 0;
   for (const Event& e : events) {
      int32_t px = Pixel(e.time);
      if (px > lastPixel) {
         double v = _peakBandwidth > 0 ? e.before / _peakBandwidth : 0;
         cells.push_back({static_cast<uint32_t>(px - lastPixel), HeatColour(v),
                          Kernix::ASPrint("Bandwidth: %1", Fixed2(e.before)), "", ""});
         lastPixel = px;
      }
   }
   return cells;
}

void ReplicationScheduleHTMLConverter::RenderStub()
{
   _page += Kernix::ASPrint("<head><title> Schedule </title>%1</head> <body>%2<h3> Schedule generated at %3</h3>\n"
                            "<h4> No replica is planned.</h4>\n",
                            kHeadBlock, kTooltipHolder, TimeText(_schedule->time, true));
   _page += Kernix::ASPrint("<br><br>\n%1</body>\n", _warnings);
}

std::string ReplicationScheduleHTMLConverter::Render()
{
   _page.clear();
   _warnings.clear();
   Prepare();
   // Without an entry the time frame has no length and the scale no
   // meaning.
   if (_schedule->_entries.empty() || _groups.empty() || _pixelsPerSecond <= 0) {
      RenderStub();
      return _page;
   }
   const int64_t scheduleTime = _schedule->time;
   _page += Kernix::ASPrint(
      "<head><title> Schedule </title>%1</head> <body>%2<h3> Schedule generated at %3</h3>\n<h4> Time frame: "
      "%4</h4>",
      kHeadBlock, kTooltipHolder, TimeText(scheduleTime, true), DurationText(_timeFrameEnd - scheduleTime));

   // Schedule.
   TableHead("Schedule");
   TimeMarkers(false);
   bool anyInProgress = false;
   for (size_t g = 0; g < _groups.size(); ++g) {
      const GroupSchedulingState& grp = _groups[g];
      const std::string colour = GroupColour(g);
      const std::string bandwidth = Fixed2(grp.estimatedBandwidth);
      const std::string duration = DurationText(grp.estimatedDuration);
      std::vector<Cell> cells;
      int32_t pos = 0;
      const int64_t runningEnd = static_cast<int64_t>(grp.lastStart) + grp.estimatedDuration;
      if (grp.inProgress && runningEnd > scheduleTime) {
         int32_t end = Pixel(runningEnd);
         cells.push_back({static_cast<uint32_t>(std::max(end, 0)), colour,
                          Kernix::ASPrint("Group %1 replica in progress, started at %2<br>Bandwidth (estimated): "
                                          "%3<br>Duration (estimated): %4<br>",
                                          grp.groupId, TimeText(grp.lastStart, true), bandwidth, duration),
                          "", ""});
         pos = end;
      }
      for (size_t k = 0; k < _plannedStarts[g].size(); ++k) {
         const int32_t s = _plannedStarts[g][k];
         int32_t x = Pixel(s);
         if (pos > x) {
            _warnings += Kernix::ASPrint("<br> Warning: overlap at group %1, event %2\n", g, k);
            x = pos + 1;
         } else if (pos == x) {
            x = pos + 1;
         }
         cells.push_back({static_cast<uint32_t>(x - pos), "", "", "", ""});
         int32_t end = std::max(Pixel(static_cast<int64_t>(s) + grp.estimatedDuration), x + 1);
         cells.push_back({static_cast<uint32_t>(end - x), colour,
                          Kernix::ASPrint("Group %1 replica scheduled at %2<br>Bandwidth (estimated): %3<br>Duration "
                                          "(estimated): %4<br>",
                                          grp.groupId, TimeText(s, true), bandwidth, duration),
                          "", ""});
         pos = end;
      }
      anyInProgress = anyInProgress || grp.inProgress;
      Row(grp.groupId + (grp.inProgress ? "<sup>1</sup>" : ""),
          Kernix::ASPrint("Replication Group %1. Last image started at %2 (%3)", grp.groupId,
                          TimeText(grp.lastStart, true), grp.inProgress ? "in progress" : "completed"),
          std::max(Height(grp.estimatedBandwidth), 2), cells);
   }
   Row("Bandwidth", "Computed bandwidth at each point in time", 25, BandwidthTimeline());
   _page += "</table>\n";
   double lowerBound = 0;
   for (const GroupSchedulingState& grp : _groups) {
      lowerBound += grp.rpo > 2 * grp.estimatedDuration ? grp.estimatedBandwidth * grp.estimatedDuration /
                                                             static_cast<double>(grp.rpo - grp.estimatedDuration)
                                                        : grp.estimatedBandwidth;
   }
   _page += Kernix::ASPrint(
      "%1<small><br>The height of each group row is proportional to the estimated bandwidth.</small><br>\n<br>Maximum "
      "bandwidth used: %2 Mb/s. <br>\n<br>Theoretical lower bound on average bandwidth: %3 Mb/s. <br>\n",
      anyInProgress ? "<small><br><sup>1</sup>A replica is currently transferring for these groups.</small>" : "",
      Fixed2(_peakBandwidth), Fixed2(lowerBound));

   // RPO violations.
   TableHead("RPO violations");
   TimeMarkers(false);
   for (size_t g = 0; g < _groups.size(); ++g) {
      const GroupSchedulingState& grp = _groups[g];
      std::vector<Cell> cells;
      for (int k = 0; k < 200; ++k) {
         const int64_t t = scheduleTime + static_cast<int64_t>((k + 0.5) * 7 / _pixelsPerSecond);
         Cell cell{7, "", "", "", ""};
         if (grp.inProgress && static_cast<int64_t>(grp.lastStart) + grp.estimatedDuration > t) {
            cell.colour = "#B0B0B0";
            cell.tooltip = Kernix::ASPrint("Group %1 unknown RPO satisfaction (replica in progress)", grp.groupId);
         } else {
            int64_t covered = grp.lastStart;
            for (int32_t s : _plannedStarts[g]) {
               if (static_cast<int64_t>(s) + grp.estimatedDuration <= t) {
                  covered = std::max<int64_t>(covered, s);
               }
            }
            const int64_t overshoot = t - covered - grp.rpo;
            if (overshoot > 0) {
               double f = grp.rpo > 0 ? std::min(1.0, static_cast<double>(overshoot) / grp.rpo) : 1.0;
               cell.colour = Blend(GroupColour(g), "#000000", f);
               cell.tooltip = Kernix::ASPrint("Group %1 RPO exceeded by %2", grp.groupId, DurationText(overshoot));
            } else {
               cell.tooltip = Kernix::ASPrint("Group %1 RPO is satisfied.", grp.groupId);
            }
         }
         cells.push_back(std::move(cell));
      }
      Row(grp.groupId, "Replication group " + grp.groupId, 25, cells);
   }
   _page += "</table>\n";
   _page += "<small><br>For each group, the time ranges when RPO is not satisfied are shown. An empty table is a good "
            "table.</small><br>\n";

   // Deadlines.
   TableHead("Deadlines");
   TimeMarkers(false);
   for (size_t g = 0; g < _groups.size(); ++g) {
      const GroupSchedulingState& grp = _groups[g];
      std::vector<Cell> cells;
      int64_t used = 0;
      for (int64_t d : _deadlines[g]) {
         int64_t gap = Pixel(d) - used - 4;
         if (gap > 0) {
            cells.push_back({static_cast<uint32_t>(gap), "", "", "", ""});
            used += gap;
         }
         cells.push_back({9, GroupColour(g), Kernix::ASPrint("Group %1 deadline at %2", grp.groupId, TimeText(d, true)),
                          "center", "&darr;"});
         used += 9;
      }
      Row(grp.groupId, "Replication group " + grp.groupId, 25, cells);
   }
   _page += "</table>\n";
   _page += "<small><br>For each group, first deadline is based on the last completed replica, subsequent deadlines "
            "are based on the schedule.</small><br>\n";

   // RPOs.
   TableHead("RPOs");
   TimeMarkers(true);
   for (size_t g = 0; g < _groups.size(); ++g) {
      const GroupSchedulingState& grp = _groups[g];
      uint32_t width = static_cast<uint32_t>(std::floor(grp.rpo * _pixelsPerSecond + 0.5));
      Row(grp.groupId, "Replication group " + grp.groupId, 25,
          {{width, GroupColour(g), Kernix::ASPrint("Group %1 RPO is %2", grp.groupId, DurationText(grp.rpo)), "", ""}});
   }
   _page += "</table>\n";

   // Colour key.
   TableHead("Bandwidth Color Key");
   std::vector<Cell> values;
   for (uint32_t x = 0; x < kTimelineWidth; x += 140) {
      values.push_back({140, "", "", "", Kernix::ASPrint("&darr;%1 Mb/s", Fixed2(x * _peakBandwidth / 1400))});
   }
   Row("Bandwidth", "Bandwidth values", 0, values);
   std::vector<Cell> colours;
   for (int k = 0; k < 200; ++k) {
      double v = k / 199.0;
      colours.push_back({7, HeatColour(v), Kernix::ASPrint("%1 Mb/s", Fixed2(v * _peakBandwidth)), "", ""});
   }
   Row("Color", "Corresponding color", 25, colours);
   _page += "</table>\n";

   _page += Kernix::ASPrint("<br><br>\n%1</body>\n", _warnings);
   return _page;
}

} // namespace Tav::PolicyEngine
