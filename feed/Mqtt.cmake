# MQTT for sensornet-feed: libmosquitto, linked into the feed's targets only.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET GLOBAL libmosquitto)
# OpenSSL only to read why a TLS handshake failed; libmosquitto makes the connection.
find_package(OpenSSL REQUIRED)

target_sources(sensornet_feed_lib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DataSetQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MqttDiagnostic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MqttOptions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MqttOutput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MqttPublisher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MqttSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StopSignal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TopicLevel.cpp)
target_link_libraries(sensornet_feed_lib PRIVATE PkgConfig::MOSQUITTO OpenSSL::SSL)
