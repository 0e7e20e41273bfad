{"text":"Ferry times in your pocket","6":"screen","18":"url","8":"Ferry Times","jsonp_url":"@BASE@/click/ft-2001","204":"/static/iphone/tiles/tile.png","refreshInterval":60}
