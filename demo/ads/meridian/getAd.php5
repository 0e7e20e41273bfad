<div id="ad" style="background:#0b3d5c;color:#ffffff;height:50px">
<a id="offer" href="{base}/meridian/handleClick.php5?offer=ferry">
<span id="line">Loading the ferry offer</span></a>
</div>
<script>
// The library asks the page how to behave; the page answers from here.
function shouldShowModal() { return true; }
function shouldShowTitlebar() { return true; }
function shouldMakeOverlayTransparent() { return false; }
function shouldAccelerate() { return false; }
function overlayTitle() { return 'Harbour ferry'; }
function overlayTransition() { return 'SlideUp'; }
function transitionDuration() { return '1'; }
function alphaForModalBorder() { return '2'; }
function modalLocation() { return ''; }
function modalSize() { return '280,360'; }
function titleBarColor() { return '#0B3D5C'; }
function modalBorderColor() { return '#0B3D5C'; }
function shouldOpen() { return ''; }
function shouldResizeAdTo() { return ''; }
function shouldCloseOverlay() { return ''; }
document.getElementById('line').innerHTML = 'Harbour ferry: two crossings for one fare this week';
</script>
