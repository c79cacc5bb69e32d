#ifndef PLATFORM_DBUS_INTROSPECTION_H_
#define PLATFORM_DBUS_INTROSPECTION_H_

namespace dbus {

// The start of every object's introspection data: the document type and the
// Introspectable interface itself. The caller adds its interfaces and the
// closing "</node>".
inline constexpr char kIntrospectionHeader[] =
    "<!DOCTYPE node PUBLIC "
    "\"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n";

}  // namespace dbus

#endif  // PLATFORM_DBUS_INTROSPECTION_H_
