# MQTT for sensornet-feed: libmosquitto, linked into the feed's targets only.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET GLOBAL libmosquitto)

add_library(sensornet_feed_mqtt STATIC
  ${CMAKE_CURRENT_LIST_DIR}/DataSetQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MqttPublisher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MqttSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TopicLevel.cpp)
target_include_directories(sensornet_feed_mqtt PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(sensornet_feed_mqtt PUBLIC sensornet_core PRIVATE PkgConfig::MOSQUITTO)
